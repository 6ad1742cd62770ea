// Our side: the Linux parser, printing the same records as oracle_wine.
#include <cstdio>
#include <vector>

#include "corpus_io.h"
#include "os/linux/hidparse.h"
#include "records.h"

// Exit status 2 means a usage error or an unreadable corpus; otherwise every entry is tried and
// the program returns 0, whatever the parser made of each one.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: oracle_native CORPUS\n");
        return 2;
    }
    std::vector<oracle::Entry> corpus;
    if (!oracle::ReadCorpus(argv[1], &corpus)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    for (size_t i = 0; i < corpus.size(); ++i) {
        const std::vector<uint8_t>& bytes = corpus[i].bytes;
        // A null result is a refusal; the entry's tag is not read here, so which refusals are
        // acceptable is judged only when the outputs are compared.
        PHIDP_PREPARSED_DATA pp = ParseReportDescriptor(bytes.data(), bytes.size());
        std::printf("desc %zu %s\n", i, pp != nullptr ? "ok" : "fail");
        if (pp != nullptr) {
            oracle::PrintRecord(stdout, pp);
            // Freed only after PrintRecord, because every HidP_* call there reads through pp.
            HidD_FreePreparsedData(pp);
        }
    }
    return 0;
}
