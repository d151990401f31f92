#include "env/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace lexiweave {
namespace {

// Address space is cheap on a 64-bit machine: set aside enough that a
// merge never has to move its text.
constexpr std::uint64_t kFirstReserve =
    sizeof(void*) >= 8 ? std::uint64_t{64} << 30 : std::uint64_t{256} << 20;

// Growing in large steps keeps the system calls few; untouched room costs
// no memory.
constexpr std::size_t kStep = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t step) {
  return n > std::numeric_limits<std::size_t>::max() - (step - 1) ? n
                                                                  : (n + step - 1) / step * step;
}

}  // namespace

Text::~Text() { sys::ReleaseRegion(region_); }

bool Text::Reserve(std::size_t extra) {
  if (extra <= room()) return true;
  if (extra > std::numeric_limits<std::size_t>::max() - size_) return false;
  const std::size_t need = size_ + extra;
  if (need <= region_.reserved) {
    const std::size_t grown = region_.usable + region_.usable / 2;
    return sys::ExtendRegion(region_, std::min(region_.reserved, RoundUp(std::max(need, grown), kStep)));
  }
  // Past the space set aside (or the first time): move into a larger one.
  // On a 64-bit machine this happens once per text, before anything is in it.
  sys::Region bigger;
  const std::size_t first = static_cast<std::size_t>(
      std::min<std::uint64_t>(kFirstReserve, std::numeric_limits<std::size_t>::max()));
  std::size_t want = std::max(first, need > std::numeric_limits<std::size_t>::max() / 2 ? need : need * 2);
  // Less address space may be free (a limit on it, a 32-bit process): ask
  // for less, down to what is needed.
  while (!sys::ReserveRegion(want, bigger)) {
    if (want == need) return false;
    want = std::max(need, want / 2);
  }
  if (!sys::ExtendRegion(bigger, std::min(bigger.reserved, RoundUp(need, kStep)))) {
    sys::ReleaseRegion(bigger);
    return false;
  }
  if (size_ > 0) std::memcpy(bigger.base, region_.base, size_);
  sys::ReleaseRegion(region_);
  region_ = bigger;
  return true;
}

void Text::Append(std::string_view s) {
  if (!Reserve(s.size())) throw std::bad_alloc();
  if (!s.empty()) std::memcpy(end(), s.data(), s.size());
  size_ += s.size();
}

}  // namespace lexiweave
