// The cleaning into another buffer with AVX2, 32 bytes at a time, for CPUs
// that have it (clean.cpp asks the CPU at run time). Built with -mavx2:
// nothing here may be called on a CPU without it.
#if !defined(LEXIWEAVE_NO_AVX2)
#include <immintrin.h>

#include "app/clean_simd.h"

namespace lexiweave {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr std::size_t kWidth = 32;
  static V Load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(char* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V Eq(V v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static unsigned Mask(V v) { return static_cast<unsigned>(_mm256_movemask_epi8(v)); }
};

}  // namespace

std::size_t CleanIntoAvx2(const char* text, std::size_t n, char* dst, std::size_t& nul) {
  return simd::CleanInto<Avx2>(text, n, dst, nul);
}

}  // namespace lexiweave
#endif
