// Every allocation the benchmark program makes, counted by the allocator's own hook (tcmalloc's, which
// the programs that include this link; the sanitizer build has no hook and counts none).
#pragma once

#include <atomic>
#include <cstdint>
#if !defined(FERNWICK_SANITIZED)
#include <gperftools/malloc_hook.h>
#endif

namespace fernwick::bench {

inline std::atomic<int64_t> g_allocations{0};
#if !defined(FERNWICK_SANITIZED)
[[maybe_unused]] inline const bool g_counting_allocations = MallocHook::AddNewHook(
    [](const void*, size_t) { g_allocations.fetch_add(1, std::memory_order_relaxed); });
#endif

inline int64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace fernwick::bench
