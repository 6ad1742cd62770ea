// The reference side: Wine's own HID parser turns each descriptor into
// preparsed data, and hid.dll's HidP_* calls read it back.
#include <cstdio>
#include <vector>

#include "corpus_io.h"
#include "records.h"

namespace {

// Laid out as the WDK documents them; the SDK headers we build with lack them.
struct CollectionDesc {
    USAGE UsagePage;
    USAGE Usage;
    UCHAR CollectionNumber;
    // UsagePage, Usage, CollectionNumber and these 15 bytes come to 20, so InputLength starts at
    // byte 20 of the entry.
    UCHAR Reserved[15];
    USHORT InputLength;
    USHORT OutputLength;
    USHORT FeatureLength;
    USHORT PreparsedDataLength;
    // The only field read below, and only from the first entry; it belongs to the description and
    // is read before freeDescription runs.
    PHIDP_PREPARSED_DATA PreparsedData;
};

struct ReportIds {
    UCHAR ReportID;
    UCHAR CollectionNumber;
    USHORT InputLength;
    USHORT OutputLength;
    USHORT FeatureLength;
};

struct GetColDescDbg {
    ULONG BreakOffset;
    ULONG ErrorCode;
    ULONG Args[6];
};

struct DeviceDesc {
    CollectionDesc* CollectionDesc;
    ULONG CollectionDescLength;
    ReportIds* ReportIDs;
    ULONG ReportIDsLength;
    GetColDescDbg Dbg;
};

// The driver image is loaded as a DLL and these two entry points are found by name; poolType is
// always passed as 0.
typedef NTSTATUS(WINAPI* GetCollectionDescriptionFn)(UCHAR* descriptor, ULONG length,
                                                     int poolType, DeviceDesc* desc);
typedef void(WINAPI* FreeCollectionDescriptionFn)(DeviceDesc* desc);

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: oracle_wine CORPUS\n");
        return 2;
    }
    std::vector<oracle::Entry> corpus;
    if (!oracle::ReadCorpus(argv[1], &corpus)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    // A full path, so the loader does not search for the file; the GetLastError code is printed
    // when loading fails.
    HMODULE parser = LoadLibraryW(L"C:\\windows\\system32\\drivers\\hidparse.sys");
    if (parser == nullptr) {
        std::fprintf(stderr, "cannot load hidparse.sys (%lu)\n", GetLastError());
        return 2;
    }
    auto getDescription = reinterpret_cast<GetCollectionDescriptionFn>(
        GetProcAddress(parser, "HidP_GetCollectionDescription"));
    auto freeDescription = reinterpret_cast<FreeCollectionDescriptionFn>(
        GetProcAddress(parser, "HidP_FreeCollectionDescription"));
    // Both are resolved before the loop, so no entry is parsed without a way to free what the call
    // returned.
    if (getDescription == nullptr || freeDescription == nullptr) {
        std::fprintf(stderr, "hidparse.sys lacks the collection description calls\n");
        return 2;
    }
    for (size_t i = 0; i < corpus.size(); ++i) {
        std::vector<uint8_t>& bytes = corpus[i].bytes;
        DeviceDesc desc = {};
        // An empty entry is passed as null with length 0, not as the data() pointer of an empty
        // vector.
        NTSTATUS status = getDescription(bytes.empty() ? nullptr : bytes.data(),
                                         static_cast<ULONG>(bytes.size()), 0, &desc);
        // A success that yields no collection prints the same "fail" line as a refusal; only a
        // negative status adds the "why" line below.
        bool parsed = status >= 0 && desc.CollectionDescLength > 0;
        std::printf("desc %zu %s\n", i, parsed ? "ok" : "fail");
        if (status < 0) std::printf("why %08x\n", static_cast<unsigned>(status));
        if (parsed) oracle::PrintRecord(stdout, desc.CollectionDesc[0].PreparsedData);
        // Freed whenever the call succeeded, including the zero-collection case, and only after
        // PrintRecord has finished reading the preparsed data.
        if (status >= 0) freeDescription(&desc);
    }
    return 0;
}
