#include <windows.h>

#include "env/memory.h"

namespace lexiweave {

// Large pages need a privilege that users do not have: small pages, which
// VirtualAlloc hands out zeroed.
void* AllocateLarge(std::size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreeLarge(void* p, std::size_t) {
  // It fails only for memory that VirtualAlloc never gave; the process's
  // end gives back the rest.
  if (p != nullptr) (void)::VirtualFree(p, 0, MEM_RELEASE);
}

void* AllocatePages(std::size_t bytes) { return AllocateLarge(bytes); }

void FreePages(void* p, std::size_t bytes) { FreeLarge(p, bytes); }

}  // namespace lexiweave
