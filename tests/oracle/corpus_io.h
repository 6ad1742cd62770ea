// Reads the corpus: one descriptor a line, "<tag> <hex bytes>", where the
// tag says whether a refusal by our parser is acceptable (M) or not (W).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace oracle {

struct Entry {
    char tag;
    std::vector<uint8_t> bytes;
};

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool ReadCorpus(const char* path, std::vector<Entry>* entries) {
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return false;
    std::string line;
    int c;
    while (true) {
        c = std::fgetc(in);
        if (c != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!line.empty() && line[0] != '#') {
            Entry entry;
            entry.tag = line[0];
            int high = -1;
            for (size_t i = 1; i < line.size(); ++i) {
                int digit = HexDigit(line[i]);
                if (digit < 0) continue;
                if (high < 0) {
                    high = digit;
                } else {
                    entry.bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
                    high = -1;
                }
            }
            entries->push_back(entry);
        }
        line.clear();
        if (c == EOF) break;
    }
    std::fclose(in);
    return true;
}

}  // namespace oracle
