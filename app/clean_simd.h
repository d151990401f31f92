// The cleaning of a text straight into another buffer, a vector of bytes at
// a time: included by clean.cpp with SSE2 and by clean_avx2.cpp with AVX2,
// each with its own `Vec`. Everything here has internal linkage and uses no
// library template, so that no function compiled for AVX2 can be taken by
// the linker for the SSE2 file's (it would fault on a CPU without AVX2).
//
// It does what CleanTable does, in one pass: every byte is loaded once and
// stored once, and only where a header text, three commas in a row or a NUL
// byte may begin does it look closer. A vector of plain text is stored
// whole; where something begins in it, the bytes before are kept and the
// rest is stored again later.
#pragma once

#include <cstddef>

namespace lexiweave {
namespace {
namespace simd {

constexpr char kHeaderBytes[] = "mark,name,en,tc";
constexpr std::size_t kHeaderBytesLength = sizeof kHeaderBytes - 1;

inline bool HeaderAt(const char* p) { return __builtin_memcmp(p, kHeaderBytes, kHeaderBytesLength) == 0; }

// A run of commas begins at text[r], or a removed header brought commas
// together: commas written last to `dst` join it, and so do headers right
// behind its commas, which the header pass removes before the comma pass.
// Of the k commas, k % 3 are kept.
inline std::size_t CommaRun(const char* text, std::size_t n, std::size_t r, char* dst, std::size_t& w) {
  std::size_t k = 0;
  while (w > 0 && dst[w - 1] == ',') {
    --w;
    ++k;
  }
  while (true) {
    while (r < n && text[r] == ',') {
      ++r;
      ++k;
    }
    if (r + kHeaderBytesLength <= n && HeaderAt(text + r)) {
      r += kHeaderBytesLength;
      continue;
    }
    break;
  }
  for (k %= 3; k > 0; --k) dst[w++] = ',';
  return r;
}

// Cleans text[0, n) into dst, which has room for n + Vec::kWidth bytes, and
// returns the bytes written. A NUL byte ends it: `nul` is then its place.
template <class Vec>
std::size_t CleanInto(const char* text, std::size_t n, char* dst, std::size_t& nul) {
  constexpr std::size_t kWidth = Vec::kWidth;
  // The last vector tested begins 14 bytes in: a header's last byte.
  constexpr std::size_t kReach = kWidth + kHeaderBytesLength - 1;
  std::size_t r = 0, w = 0;
  while (true) {
    bool event = false;
    while (r + kReach <= n) {
      const typename Vec::V a = Vec::Load(text + r);
      const typename Vec::V b = Vec::Load(text + r + 1);
      const typename Vec::V c = Vec::Load(text + r + 2);
      const typename Vec::V last = Vec::Load(text + r + kHeaderBytesLength - 1);
      const typename Vec::V commas =
          Vec::And(Vec::And(Vec::Eq(a, ','), Vec::Eq(b, ',')), Vec::Eq(c, ','));
      const typename Vec::V header =
          Vec::And(Vec::And(Vec::Eq(a, 'm'), Vec::Eq(b, 'a')), Vec::Eq(last, 'c'));
      const unsigned mask = Vec::Mask(Vec::Or(Vec::Or(commas, header), Vec::Eq(a, '\0')));
      Vec::Store(dst + w, a);
      if (mask == 0) {
        r += kWidth;
        w += kWidth;
        continue;
      }
      const std::size_t k = static_cast<std::size_t>(__builtin_ctz(mask));
      r += k;
      w += k;
      event = true;
      break;
    }
    if (!event) {
      // The last bytes, one at a time, on the same tests.
      while (r < n) {
        const char ch = text[r];
        if (ch == '\0' || (ch == ',' && r + 2 < n && text[r + 1] == ',' && text[r + 2] == ',') ||
            (ch == 'm' && r + kHeaderBytesLength <= n && HeaderAt(text + r))) {
          event = true;
          break;
        }
        dst[w++] = ch;
        ++r;
      }
      if (!event) return w;
    }
    const char ch = text[r];
    if (ch == '\0') {
      nul = r;
      return w;
    }
    if (ch == ',') {
      r = CommaRun(text, n, r, dst, w);
    } else if (r + kHeaderBytesLength <= n && HeaderAt(text + r)) {
      r += kHeaderBytesLength;
      if ((w > 0 && dst[w - 1] == ',') || (r < n && text[r] == ',')) r = CommaRun(text, n, r, dst, w);
    } else {
      // Its first bytes only looked like a header's.
      dst[w++] = ch;
      ++r;
    }
  }
}

}  // namespace simd
}  // namespace
}  // namespace lexiweave
