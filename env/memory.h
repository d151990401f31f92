// Memory for the large tables a run builds, straight from the system.
#pragma once

#include <cstddef>

namespace lexiweave {

/// `bytes` of zeroed memory, or nullptr when the system has none. Where the
/// system has huge pages, the memory lies in them: filled a few bytes at a
/// time in no order, as a hash table is, memory in small pages costs a page
/// fault per 4 KiB, which costs more than the filling itself.
void* AllocateLarge(std::size_t bytes);

/// Gives back what AllocateLarge gave, with the same `bytes`.
void FreeLarge(void* p, std::size_t bytes);

/// `bytes` of zeroed memory in the system's small pages, or nullptr: for
/// tables of a few kilobytes to megabytes, of which many grow one by one,
/// where a huge page each would be mostly unused.
void* AllocatePages(std::size_t bytes);

/// Gives back what AllocatePages gave, with the same `bytes`.
void FreePages(void* p, std::size_t bytes);

}  // namespace lexiweave
