#include "app/decode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lexiweave {
namespace {

constexpr unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};

// UTF-16 is converted a run at a time, so that a piece of several MiB needs
// no buffer of its size: a code unit gives at most three bytes of UTF-8, and
// a pair of them four.
constexpr std::size_t kUnitsPerRun = std::size_t{32} << 10;
constexpr std::size_t kRunBytes = 3 * kUnitsPerRun;

}  // namespace

std::string NotTextReason(const char* what, std::uint64_t at) {
  std::string reason = what;
  reason += " at offset ";
  reason += std::to_string(at);
  reason += " (save it as CSV UTF-8)";
  return reason;
}

TextDecoder::TextDecoder() = default;
TextDecoder::~TextDecoder() = default;

void TextDecoder::Start() {
  form_ = Form::kUnknown;
  mark_ = 0;
  startSize_ = 0;
  carrySize_ = 0;
  at_ = 0;
  error_.clear();
}

// Tells the form from the first bytes; false while they could still be the
// beginning of a mark and more bytes may follow.
bool TextDecoder::Decide(bool last) {
  const auto* s = reinterpret_cast<const unsigned char*>(start_ + kRoom);
  const std::size_t k = startSize_;
  if (k >= 2 && s[0] == 0xFF && s[1] == 0xFE) {
    form_ = Form::kUtf16Le;
    mark_ = 2;
  } else if (k >= 2 && s[0] == 0xFE && s[1] == 0xFF) {
    form_ = Form::kUtf16Be;
    mark_ = 2;
  } else if (k >= 3 && std::memcmp(s, kUtf8Mark, 3) == 0) {
    form_ = Form::kBytes;
    mark_ = 3;
  } else if (!last && ((k < 3 && std::memcmp(s, kUtf8Mark, k) == 0) ||
                       (k == 1 && (s[0] == 0xFF || s[0] == 0xFE)))) {
    return false;
  } else {
    form_ = Form::kBytes;
    mark_ = 0;
  }
  at_ = mark_;
  return true;
}

bool TextDecoder::Decode(char* piece, std::size_t n, TextSink& sink) {
  if (!error_.empty()) return false;
  if (form_ == Form::kUnknown) {
    const std::size_t before = startSize_;
    const std::size_t take = std::min(n, sizeof kUtf8Mark - before);
    std::memcpy(start_ + kRoom + before, piece, take);
    startSize_ += take;
    if (!Decide(false)) return true;
    // The text begins behind the mark. Bytes held from earlier pieces that
    // are no mark go back in front of this piece, which has room for them.
    if (mark_ >= before) {
      piece += mark_ - before;
      n -= mark_ - before;
    } else {
      const std::size_t held = before - mark_;
      piece -= held;
      std::memcpy(piece, start_ + kRoom + mark_, held);
      n += held;
    }
  }
  switch (form_) {
    case Form::kUtf16Le:
      return Utf16<false>(reinterpret_cast<unsigned char*>(piece), n, sink);
    case Form::kUtf16Be:
      return Utf16<true>(reinterpret_cast<unsigned char*>(piece), n, sink);
    default:
      return n == 0 || sink.Text(piece, n);
  }
}

bool TextDecoder::Finish(TextSink& sink) {
  if (!error_.empty()) return false;
  if (form_ == Form::kUnknown) {
    // A table of a mark's first byte or two: that is its text.
    Decide(true);
    return startSize_ == 0 || sink.Text(start_ + kRoom, startSize_);
  }
  if (carrySize_ == 0) return true;
  // A whole unit is never carried, so two bytes or more begin with a lead
  // surrogate whose trail never came.
  if (carrySize_ >= 2) return Fail("not valid UTF-16: lone surrogate", at_);
  return Fail("not valid UTF-16: odd number of bytes, the last", at_);
}

bool TextDecoder::Fail(const char* what, std::uint64_t at) {
  error_ = NotTextReason(what, at);
  return false;
}

template <bool kBigEndian>
bool TextDecoder::Utf16(unsigned char* in, std::size_t n, TextSink& sink) {
  if (carrySize_ > 0) {
    // Only a piece after the first carries anything, and it has room.
    in -= carrySize_;
    std::memcpy(in, carry_, carrySize_);
    n += carrySize_;
    carrySize_ = 0;
  }
  if (!out_) out_.reset(new char[kRoom + kRunBytes]);
  char* const run = out_.get() + kRoom;
  const auto unit = [in](std::size_t i) -> std::uint32_t {
    return kBigEndian ? (std::uint32_t{in[i]} << 8) | in[i + 1]
                      : in[i] | (std::uint32_t{in[i + 1]} << 8);
  };
  std::size_t i = 0;
  for (bool more = true; more;) {
    std::size_t w = 0;
    while (w + 4 <= kRunBytes) {
      if (i + 2 > n) {
        more = false;
        break;
      }
      std::uint32_t cp = unit(i);
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        if (cp >= 0xDC00) return Fail("not valid UTF-16: lone surrogate", at_ + i);
        if (i + 4 > n) {  // its trail comes with the next piece, or never
          more = false;
          break;
        }
        const std::uint32_t trail = unit(i + 2);
        if (trail < 0xDC00 || trail > 0xDFFF) {
          return Fail("not valid UTF-16: lone surrogate", at_ + i);
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (trail - 0xDC00);
        run[w++] = static_cast<char>(0xF0 | (cp >> 18));
        run[w++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        run[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        run[w++] = static_cast<char>(0x80 | (cp & 0x3F));
        i += 4;
        continue;
      }
      if (cp < 0x80) {
        if (cp == 0) return Fail("not text: NUL character", at_ + i);
        run[w++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        run[w++] = static_cast<char>(0xC0 | (cp >> 6));
        run[w++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        run[w++] = static_cast<char>(0xE0 | (cp >> 12));
        run[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        run[w++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      i += 2;
    }
    if (w > 0 && !sink.Text(run, w)) return false;
  }
  carrySize_ = n - i;
  std::memcpy(carry_, in + i, carrySize_);
  at_ += i;
  return true;
}

namespace {

// The bytes that may follow a sequence's first byte `c` as its second; the
// rest of a sequence is 80..BF. 0 when `c` begins no sequence.
struct Lead {
  unsigned char length, lo, hi;
};
constexpr Lead LeadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong form
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogate
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing beyond U+10FFFF
  return {0, 0, 0};
}

bool IsTail(unsigned char c) { return (c & 0xC0) == 0x80; }

#if defined(__x86_64__) || defined(__i386__)
#define LEXIWEAVE_UTF8_AVX2 1

// The table of each nibble, in both halves of a register.
#define LEXIWEAVE_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

// The bytes of `in`, each behind the `n` before it (from `prev` for the
// first n).
template <int n>
__attribute__((target("avx2"))) __m256i Before(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - n);
}

// Where in [i, n) the bytes are valid UTF-8 up to: a sequence's beginning,
// at or behind which the bytes were not all looked at, or a fault may be.
// i is a sequence's beginning. Keiser and Lemire's way ("Validating UTF-8
// in less than one instruction per byte", 2021): each byte's high nibble,
// and the high and low nibble of the byte before it, each look up the ways
// the pair may be wrong, a bit each; a pair is wrong where all three
// agree, and a third or fourth byte where the byte two or three before it
// asks for one and it is no continuation.
__attribute__((target("avx2"))) std::size_t ValidAvx2(const unsigned char* b, std::size_t i, std::size_t n) {
  constexpr char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                 kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6;
  constexpr char kTwoConts = static_cast<char>(1 << 7);
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  const __m256i high1 = LEXIWEAVE_TABLE(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0___: ASCII
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 10__: a continuation
      kTooShort | kOverlong2,                                                          // 1100
      kTooShort,                                                                       // 1101
      kTooShort | kOverlong3 | kSurrogate,                                             // 1110
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);                             // 1111
  const __m256i low1 = LEXIWEAVE_TABLE(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // ____0000
      kCarry | kOverlong2,                            // ____0001
      kCarry, kCarry,                                 // ____001_
      kCarry | kTooLarge,                             // ____0100
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,  // ____0101 and ____011_
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,  // ____1000 to ____1100
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,                         // ____1101
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000);
  const __m256i high2 = LEXIWEAVE_TABLE(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // 0___
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,              // 1000
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                               // 1001
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                               // 101_
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort);  // 11__
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i prev = _mm256_setzero_si256();
  std::size_t at = i;
  for (; at + 32 <= n; at += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at));
    const __m256i prev1 = Before<1>(in, prev);
    const __m256i wrong = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(high1, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                         _mm256_shuffle_epi8(low1, _mm256_and_si256(prev1, nibble))),
        _mm256_shuffle_epi8(high2, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble)));
    // A third byte behind E_ or F_, a fourth behind F_: a continuation.
    const __m256i third = _mm256_subs_epu8(Before<2>(in, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(Before<3>(in, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    if (!_mm256_testz_si256(_mm256_xor_si256(must, wrong), _mm256_xor_si256(must, wrong))) break;
    prev = in;
  }
  // A sequence begun in the last three bytes looked at may go on where the
  // looking stopped: from its first byte on, the bytes are looked at again.
  for (std::size_t k = 1; k <= 3 && at >= i + k; ++k) {
    if (!IsTail(b[at - k])) return b[at - k] >= 0xC0 ? at - k : at;
  }
  return at;
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

Utf8Check::Utf8Check(bool simd) : simd_(simd) {}

// Takes what this piece holds of the open sequence, a byte at a time.
bool Utf8Check::Tail(const unsigned char* b, std::size_t& i, std::size_t n) {
  for (; need_ > 0 && i < n; ++i) {
    if (b[i] < lo_ || b[i] > hi_) {
      fault_ = begun_;
      return false;
    }
    --need_;
    lo_ = 0x80;
    hi_ = 0xBF;
  }
  return true;
}

void Utf8Check::Check(const char* text, std::size_t n) {
  if (fault_ != kValid) return;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  if (!Tail(b, i, n)) return;  // a sequence begun in the piece before
#if LEXIWEAVE_UTF8_AVX2
  static const bool avx2 = HasAvx2();
  if (simd_ && avx2) i = ValidAvx2(b, i, n);
#endif
  while (i < n) {
    // Tables are mostly ASCII, which is UTF-8 as it is.
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
      if (high != 0) {
        i += static_cast<std::size_t>(std::countr_zero(high));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && b[i] < 0x80) ++i;
    // Then whole sequences, as long as they lie in this piece: a text in
    // Chinese is mostly these.
#if defined(__SSE2__)
    // Five characters of three bytes at a time, the commonest kind: a first
    // byte E1..EF but ED (whose second bytes are narrower), two of 80..BF.
    const __m128i mask = _mm_setr_epi8(-16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, 0);
    const __m128i want =
        _mm_setr_epi8(-32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128, -128, 0);
    const __m128i leads = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
    const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i ed = _mm_set1_epi8(static_cast<char>(0xED));
    while (i + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i bad = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(x, e0), _mm_cmpeq_epi8(x, ed)), leads);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(x, mask), want)) != 0xFFFF ||
          _mm_movemask_epi8(bad) != 0) {
        break;
      }
      i += 15;
    }
#endif
    while (i + 4 <= n && b[i] >= 0x80) {
      // Most of them: three bytes, E1..EF but ED, whose tails take any
      // 80..BF. Chinese is all in there.
      const unsigned c = b[i];
      if (c - 0xE1u <= 0xEFu - 0xE1u && c != 0xED && IsTail(b[i + 1]) && IsTail(b[i + 2])) {
        i += 3;
        continue;
      }
      const Lead lead = LeadOf(b[i]);
      if (lead.length == 0 || b[i + 1] < lead.lo || b[i + 1] > lead.hi ||
          (lead.length > 2 && !IsTail(b[i + 2])) || (lead.length > 3 && !IsTail(b[i + 3]))) {
        fault_ = at_ + i;
        return;
      }
      i += lead.length;
    }
    if (i + 4 > n && i < n && b[i] >= 0x80) {
      // Near the end: what is here of the sequence, the rest with the next piece.
      const Lead lead = LeadOf(b[i]);
      if (lead.length == 0) {
        fault_ = at_ + i;
        return;
      }
      begun_ = at_ + i;
      need_ = lead.length - 1u;
      lo_ = lead.lo;
      hi_ = lead.hi;
      if (!Tail(b, ++i, n)) return;
    }
  }
  at_ += n;
}

void Utf8Check::Finish() {
  if (fault_ == kValid && need_ != 0) fault_ = begun_;
}

}  // namespace lexiweave
