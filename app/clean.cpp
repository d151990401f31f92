#include "app/clean.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lexiweave {
namespace {

// Where `what` (three bytes or more) first occurs in [text + from, text + n),
// or n. Every table is searched twice in full, and ",,," starts with the
// commonest byte of a table, so a byte-by-byte search would stop at every
// comma: sixteen places are tested at once on their first, second and last
// byte, and only those that match all three are compared in full. The
// length is fixed at compile time, so that comparison is a few loads.
template <std::size_t N>
std::size_t Find(const char* text, std::size_t n, std::size_t from, const char (&what)[N]) {
  constexpr std::size_t len = N - 1;
  static_assert(len >= 3);
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(what[0]);
  const __m128i second = _mm_set1_epi8(what[1]);
  const __m128i last = _mm_set1_epi8(what[len - 1]);
  for (; i + len + 15 <= n; i += 16) {
    const char* p = text + i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + len - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
        _mm_cmpeq_epi8(c, last))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
      if (len == 3 || std::memcmp(text + at + 2, what + 2, len - 3) == 0) return at;
    }
  }
#endif
  const std::string_view rest = i < n ? std::string_view(text + i, n - i) : std::string_view();
  const std::size_t at = rest.find(std::string_view(what, len));
  return at == std::string_view::npos ? n : i + at;
}

// Removes every non-overlapping occurrence of `what` from [text, text+n),
// scanning left to right, and returns the new length. The search runs ahead
// of the writing, over bytes not yet moved.
template <std::size_t N>
std::size_t RemoveAll(char* text, std::size_t n, const char (&what)[N]) {
  constexpr std::size_t len = N - 1;
  std::size_t found = Find(text, n, 0, what);
  if (found == n) return n;  // nothing moves
  std::size_t w = found;
  std::size_t r = found + len;
  while ((found = Find(text, n, r, what)) != n) {
    std::memmove(text + w, text + r, found - r);
    w += found - r;
    r = found + len;
  }
  std::memmove(text + w, text + r, n - r);
  return w + (n - r);
}

constexpr char kHeaderText[] = "mark,name,en,tc";
static_assert(std::string_view(kHeaderText) == kHeader);

}  // namespace

bool StrContain(std::string_view strs, std::string_view str) {
  return strs.find(str) != std::string_view::npos;
}

std::size_t CleanTable(char* text, std::size_t n) {
  n = RemoveAll(text, n, kHeaderText);
  return RemoveAll(text, n, ",,,");
}

}  // namespace lexiweave
