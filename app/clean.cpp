#include "app/clean.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lexiweave {
namespace {

// Where `what` (two bytes or more) first occurs in [text + from, text + n),
// or n. Every table is searched twice in full, and ",,," starts with the
// commonest byte of a table, so a byte-by-byte search would stop at every
// comma: sixteen places are tested at once on their first and last byte,
// and only those that match both are compared in full.
std::size_t Find(const char* text, std::size_t n, std::size_t from, std::string_view what) {
  const std::size_t len = what.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(what.front());
  const __m128i last = _mm_set1_epi8(what.back());
  for (; i + len + 15 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + len - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
      if (std::memcmp(text + at + 1, what.data() + 1, len - 2) == 0) return at;
    }
  }
#endif
  const std::size_t at = i >= n ? std::string_view::npos : std::string_view(text, n).find(what, i);
  return at == std::string_view::npos ? n : at;
}

// Removes every non-overlapping occurrence of `what` from [text, text+n),
// scanning left to right, and returns the new length. The search runs ahead
// of the writing, over bytes not yet moved.
std::size_t RemoveAll(char* text, std::size_t n, std::string_view what) {
  std::size_t found = Find(text, n, 0, what);
  if (found == n) return n;  // nothing moves
  std::size_t w = found;
  std::size_t r = found + what.size();
  while ((found = Find(text, n, r, what)) != n) {
    std::memmove(text + w, text + r, found - r);
    w += found - r;
    r = found + what.size();
  }
  std::memmove(text + w, text + r, n - r);
  return w + (n - r);
}

}  // namespace

bool StrContain(std::string_view strs, std::string_view str) {
  return strs.find(str) != std::string_view::npos;
}

std::size_t CleanTable(char* text, std::size_t n) {
  n = RemoveAll(text, n, kHeader);
  return RemoveAll(text, n, ",,,");
}

}  // namespace lexiweave
