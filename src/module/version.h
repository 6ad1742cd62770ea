// The version text of "version": the number comes from the file VERSION,
// handed over by the build (setup.py, CMake) as KVSLIF1_VERSION.
#pragma once

#ifndef KVSLIF1_VERSION
#error "KVSLIF1_VERSION is not defined: build with setup.py or CMake, which read the file VERSION"
#endif

#define KV_VERSION_TEXT(number) #number
#define KV_VERSION_EXPANDED(number) KV_VERSION_TEXT(number)

const char kVersionText[] = KV_VERSION_EXPANDED(KVSLIF1_VERSION) " (Lite)";
