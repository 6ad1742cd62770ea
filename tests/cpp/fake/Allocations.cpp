#include "fake/Allocations.h"

#include <cstdlib>
#include <new>

namespace fake {
namespace {

// Plain globals: operator new can run before any constructor.
size_t g_counted = 0;
size_t g_failAt = 0;  // 0: disarmed
bool g_failed = false;
thread_local int g_platformDepth = 0;

bool NextAllocationFails() {
    if (g_platformDepth > 0) return false;
    ++g_counted;
    if (g_failAt == 0 || g_counted != g_failAt) return false;
    g_failAt = 0;
    g_failed = true;
    return true;
}

}  // namespace

void FailAllocation(size_t nth) {
    g_failAt = nth == 0 ? 0 : g_counted + nth;
    g_failed = false;
}

void StopFailingAllocations() {
    g_failAt = 0;
}

bool AllocationFailed() {
    return g_failed;
}

size_t Allocations() {
    return g_counted;
}

PlatformScope::PlatformScope() {
    ++g_platformDepth;
}

PlatformScope::~PlatformScope() {
    --g_platformDepth;
}

}  // namespace fake

// Every form is replaced, so memory from these always goes back through
// free(): under AddressSanitizer malloc and free are its own, and no pair is
// mismatched.
namespace {

void* Allocate(size_t size) {
    if (fake::NextAllocationFails()) throw std::bad_alloc();
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void* AllocateNoThrow(size_t size) noexcept {
    if (fake::NextAllocationFails()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
