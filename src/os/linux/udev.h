// libudev, loaded when first needed rather than linked: the module imports on
// a machine without it, and init then names the package to install.
//
// The declarations follow libudev's stable ABI (libudev.so.1); the calls keep
// their names, so the code using them reads as it would against the header.
#pragma once

struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_list_entry;

namespace kvudev {

// True once libudev.so.1 and every function used here are loaded. Tried once.
bool Available();

// Why it could not be loaded, with the package to install ("" when loaded).
const char* Problem();

udev* udev_new();
udev* udev_unref(udev* context);
udev_device* udev_device_new_from_syspath(udev* context, const char* syspath);
udev_device* udev_device_new_from_subsystem_sysname(udev* context, const char* subsystem,
                                                    const char* sysname);
udev_device* udev_device_unref(udev_device* device);
udev_device* udev_device_get_parent_with_subsystem_devtype(udev_device* device,
                                                           const char* subsystem,
                                                           const char* devtype);
const char* udev_device_get_devnode(udev_device* device);
const char* udev_device_get_sysname(udev_device* device);
const char* udev_device_get_syspath(udev_device* device);
const char* udev_device_get_sysattr_value(udev_device* device, const char* name);
const char* udev_device_get_property_value(udev_device* device, const char* key);
udev_enumerate* udev_enumerate_new(udev* context);
udev_enumerate* udev_enumerate_unref(udev_enumerate* enumerate);
int udev_enumerate_add_match_subsystem(udev_enumerate* enumerate, const char* subsystem);
int udev_enumerate_scan_devices(udev_enumerate* enumerate);
udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* enumerate);
udev_list_entry* udev_list_entry_get_next(udev_list_entry* entry);
const char* udev_list_entry_get_name(udev_list_entry* entry);

}  // namespace kvudev

#define udev_list_entry_foreach(entry, first) \
    for (entry = first; entry != nullptr; entry = kvudev::udev_list_entry_get_next(entry))
