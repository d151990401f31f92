#include <sys/mman.h>

#include <cstdint>

#include "env/memory.h"

namespace lexiweave {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t Rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  const std::size_t size = Rounded(bytes);
  // A huge page more than asked, so that the memory can begin on a huge
  // page's boundary; the rest goes back at once.
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = begin + size;
  // Giving back address space cannot fail here but by a fault of ours; what
  // stayed mapped would only be unused address space.
  if (begin > at) (void)::munmap(raw, begin - at);
  // The tail is never empty: `begin` lies less than a huge page past `at`.
  (void)::munmap(reinterpret_cast<void*>(end), at + size + kHugePage - end);
  // A hint only: without huge pages (a kernel without them, or set to
  // "never") the memory serves all the same, in small pages.
  (void)::madvise(reinterpret_cast<void*>(begin), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(begin);
}

void FreeLarge(void* p, std::size_t bytes) {
  // As above: it fails only for memory that was never mapped.
  if (p != nullptr) (void)::munmap(p, Rounded(bytes));
}

void* AllocatePages(std::size_t bytes) {
  // Populated now: a table is read before it is written, and a page read
  // first is the shared zero page, whose replacement at the first write
  // stops every processor that runs one of the process's threads.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void FreePages(void* p, std::size_t bytes) {
  // As above: it fails only for memory that was never mapped.
  if (p != nullptr) (void)::munmap(p, bytes);
}

}  // namespace lexiweave
