// libudev through dlopen. Every call made before a successful load, or after
// a failed one, answers as libudev does when it has nothing: null or -EINVAL.
#include "os/linux/udev.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace kvudev {
namespace {

// Only this versioned soname is tried, through the usual dynamic-linker search; a lone unversioned
// libudev.so does not satisfy it.
const char kLibrary[] = "libudev.so.1";
// Problem returns this text whenever the load did not complete, so it names the package even when
// the library opened but lacked one of the functions in kNames.
const char kMissing[] =
    "libudev.so.1 could not be loaded: install the package libudev1 (Debian, Ubuntu) "
    "or systemd-libs (Fedora, Arch)";

// One entry per function, in the order of the table below.
struct Table {
    // Each field has the type of the kvudev declaration of the same name, so a forwarded call
    // checks its arguments as a direct call would; new_ has an underscore because new is a
    // keyword.
    decltype(&udev_new) new_;
    decltype(&udev_unref) unref;
    decltype(&udev_device_new_from_syspath) deviceFromSyspath;
    decltype(&udev_device_new_from_subsystem_sysname) deviceFromSysname;
    decltype(&udev_device_unref) deviceUnref;
    decltype(&udev_device_get_parent_with_subsystem_devtype) deviceParent;
    decltype(&udev_device_get_devnode) deviceDevnode;
    decltype(&udev_device_get_sysname) deviceSysname;
    decltype(&udev_device_get_syspath) deviceSyspath;
    decltype(&udev_device_get_sysattr_value) deviceSysattr;
    decltype(&udev_device_get_property_value) deviceProperty;
    decltype(&udev_enumerate_new) enumerateNew;
    decltype(&udev_enumerate_unref) enumerateUnref;
    decltype(&udev_enumerate_add_match_subsystem) enumerateMatchSubsystem;
    decltype(&udev_enumerate_scan_devices) enumerateScan;
    decltype(&udev_enumerate_get_list_entry) enumerateList;
    decltype(&udev_list_entry_get_next) entryNext;
    decltype(&udev_list_entry_get_name) entryName;
};

// Entry i names the symbol whose address lands in field i of Table. All fields are pointers of one
// size, so swapping two names still compiles and routes one call to the other function; reorder
// both lists together.
const char* const kNames[] = {
    "udev_new", "udev_unref", "udev_device_new_from_syspath",
    "udev_device_new_from_subsystem_sysname", "udev_device_unref",
    "udev_device_get_parent_with_subsystem_devtype", "udev_device_get_devnode",
    "udev_device_get_sysname", "udev_device_get_syspath", "udev_device_get_sysattr_value",
    "udev_device_get_property_value", "udev_enumerate_new", "udev_enumerate_unref",
    "udev_enumerate_add_match_subsystem", "udev_enumerate_scan_devices",
    "udev_enumerate_get_list_entry", "udev_list_entry_get_next", "udev_list_entry_get_name",
};
// This checks counts only: 18 names against 18 pointer-sized fields, 144 bytes on a 64-bit build.
// It catches an entry added to one list alone, not two entries out of order.
static_assert(sizeof(Table) == sizeof(kNames) / sizeof(kNames[0]) * sizeof(void*),
              "one name for each entry of the table");

// ok turns true only after every symbol resolved; until then table stays value-initialised to null
// pointers.
struct Loaded {
    bool ok = false;
    Table table{};

    // RTLD_NOW binds the library's own references at load, so a broken install fails here rather
    // than inside a later call; RTLD_LOCAL keeps its symbols from serving lookups by other
    // libraries.
    Loaded() {
        // Kept for the life of the process, as a linked library would be.
        void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        // Addresses gather here first, so table is written once, whole, and never holds a partial
        // set.
        void* entries[sizeof(kNames) / sizeof(kNames[0])];
        for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
            entries[i] = dlsym(library, kNames[i]);
            // One missing function abandons the load; since Library builds Loaded once, Available
            // stays false for the rest of the process.
            if (entries[i] == nullptr) return;
        }
        static_assert(sizeof(entries) == sizeof(table), "table and names agree");
        // Copies the untyped addresses into the typed fields in one step, relying on Table's
        // fields sitting in kNames order with no padding.
        std::memcpy(&table, entries, sizeof(table));
        ok = true;
    }
};

// The function-local static is built on the first call, so the load runs at most once and a failed
// load is never retried.
const Loaded& Library() {
    static const Loaded loaded;  // calls come with the interpreter's lock held
    return loaded;
}

const Table* Functions() {
    const Loaded& loaded = Library();
    return loaded.ok ? &loaded.table : nullptr;
}

}  // namespace

bool Available() { return Functions() != nullptr; }

const char* Problem() { return Available() ? "" : kMissing; }

// Expands to a forwarder's whole body and declares a local named table, so it fits only as a
// function's sole statement. With nothing loaded, udev_enumerate_scan_devices returns -EINVAL, -22
// on Linux.
#define KV_FORWARD(entry, failed, ...)        \
    const Table* table = Functions();         \
    return table ? table->entry(__VA_ARGS__) : failed

udev* udev_new() { KV_FORWARD(new_, nullptr); }
udev* udev_unref(udev* context) { KV_FORWARD(unref, nullptr, context); }
udev_device* udev_device_new_from_syspath(udev* context, const char* syspath) {
    KV_FORWARD(deviceFromSyspath, nullptr, context, syspath);
}
udev_device* udev_device_new_from_subsystem_sysname(udev* context, const char* subsystem,
                                                    const char* sysname) {
    KV_FORWARD(deviceFromSysname, nullptr, context, subsystem, sysname);
}
udev_device* udev_device_unref(udev_device* device) { KV_FORWARD(deviceUnref, nullptr, device); }
udev_device* udev_device_get_parent_with_subsystem_devtype(udev_device* device,
                                                           const char* subsystem,
                                                           const char* devtype) {
    KV_FORWARD(deviceParent, nullptr, device, subsystem, devtype);
}
const char* udev_device_get_devnode(udev_device* device) {
    KV_FORWARD(deviceDevnode, nullptr, device);
}
const char* udev_device_get_sysname(udev_device* device) {
    KV_FORWARD(deviceSysname, nullptr, device);
}
const char* udev_device_get_syspath(udev_device* device) {
    KV_FORWARD(deviceSyspath, nullptr, device);
}
const char* udev_device_get_sysattr_value(udev_device* device, const char* name) {
    KV_FORWARD(deviceSysattr, nullptr, device, name);
}
const char* udev_device_get_property_value(udev_device* device, const char* key) {
    KV_FORWARD(deviceProperty, nullptr, device, key);
}
udev_enumerate* udev_enumerate_new(udev* context) { KV_FORWARD(enumerateNew, nullptr, context); }
udev_enumerate* udev_enumerate_unref(udev_enumerate* enumerate) {
    KV_FORWARD(enumerateUnref, nullptr, enumerate);
}
int udev_enumerate_add_match_subsystem(udev_enumerate* enumerate, const char* subsystem) {
    KV_FORWARD(enumerateMatchSubsystem, -EINVAL, enumerate, subsystem);
}
int udev_enumerate_scan_devices(udev_enumerate* enumerate) {
    KV_FORWARD(enumerateScan, -EINVAL, enumerate);
}
udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* enumerate) {
    KV_FORWARD(enumerateList, nullptr, enumerate);
}
// A null here ends udev_list_entry_foreach, so with nothing loaded an iteration runs zero times.
udev_list_entry* udev_list_entry_get_next(udev_list_entry* entry) {
    KV_FORWARD(entryNext, nullptr, entry);
}
const char* udev_list_entry_get_name(udev_list_entry* entry) {
    KV_FORWARD(entryName, nullptr, entry);
}

}  // namespace kvudev
