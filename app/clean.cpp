#include "app/clean.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/clean_simd.h"

namespace lexiweave {

#if defined(LEXIWEAVE_AVX2)
std::size_t CleanIntoAvx2(const char* text, std::size_t n, char* dst, std::size_t& nul);
#endif

namespace {

// Where `what` (three bytes or more) first occurs in [text + from, text + n),
// or n. Every table is searched twice in full, and ",,," starts with the
// commonest byte of a table, so a byte-by-byte search would stop at every
// comma: sixteen places are tested at once on their first, second and last
// byte, and only those that match all three are compared in full. The
// length is fixed at compile time, so that comparison is a few loads.
// With kStopAtNul a NUL byte ends the search too, and its place is returned:
// the header search passes every byte once, so the test for text that is
// no text costs one comparison more per sixteen bytes, not a pass of its own.
template <bool kStopAtNul = false, std::size_t N>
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
    __m128i hits = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
                                 _mm_cmpeq_epi8(c, last));
    // `what` holds no NUL, so a NUL is never inside a match: the places are
    // tested in order, and whichever comes first is found first.
    if constexpr (kStopAtNul) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(a, _mm_setzero_si128()));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
      if constexpr (kStopAtNul) {
        if (text[at] == '\0') return at;
      }
      if (len == 3 || std::memcmp(text + at + 2, what + 2, len - 3) == 0) return at;
    }
  }
#endif
  std::size_t end = n;
  if constexpr (kStopAtNul) {
    const void* nul = i < n ? std::memchr(text + i, '\0', n - i) : nullptr;
    if (nul != nullptr) end = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  }
  const std::string_view rest = i < end ? std::string_view(text + i, end - i) : std::string_view();
  const std::size_t at = rest.find(std::string_view(what, len));
  return at == std::string_view::npos ? end : i + at;
}

constexpr char kHeaderText[] = "mark,name,en,tc";
constexpr std::size_t kHeaderLength = sizeof kHeaderText - 1;
static_assert(std::string_view(kHeaderText) == kHeader);
// Two commas and a header less its last byte.
static_assert(TableCleaner::kRoom >= 2 + kHeaderLength - 1);

// Where one call's removals go, placed in the cleaned text: `base` is
// where this call's text begins in it. Removals are rare, so keeping them
// costs a test of `out_` at each, and nothing when nobody asks.
class Marks {
 public:
  Marks(Removals* out, std::uint64_t base) : out_(out), base_(base) {}
  // `n` bytes were removed in front of cleaned byte `w` of this call.
  void Removed(std::size_t w, std::uint64_t n) {
    if (out_ == nullptr || n == 0) return;
    const std::uint64_t at = base_ + w;
    if (!out_->empty() && out_->back().at == at) {
      out_->back().n += n;
    } else {
      out_->push_back({at, n});
    }
  }
  // The cleaned text was cut back to `w` (commas of a run taken back):
  // what was removed behind that place now stands in front of it.
  void CutBack(std::size_t w) {
    if (out_ == nullptr) return;
    const std::uint64_t at = base_ + w;
    std::uint64_t n = 0;
    while (!out_->empty() && out_->back().at > at) {
      n += out_->back().n;
      out_->pop_back();
    }
    Removed(w, n);
  }

 private:
  Removals* out_;
  std::uint64_t base_;
};

// Copies text[r, end) down to text[w] and returns the new end of what is
// kept. Removing ",,," leftmost-first, resuming behind each removal, leaves
// k % 3 commas of a run of k, so every run is cut to that. A run may go on
// from the piece before (across a removed header): the commas kept of it
// (two at most) join those that open this piece.
std::size_t AppendWithoutTripleCommas(char* text, std::size_t w, std::size_t r, std::size_t end,
                                      Marks& marks) {
  if (r < end && text[r] == ',') {
    std::size_t k = 0;
    for (; w > 0 && text[w - 1] == ','; --w) ++k;
    if (k > 0) marks.CutBack(w);
    for (; r < end && text[r] == ','; ++r) ++k;
    marks.Removed(w, k - k % 3);
    for (k %= 3; k > 0; --k) text[w++] = ',';
  }
  while (r < end) {
    const std::size_t at = Find(text, end, r, ",,,");
    if (w != r) std::memmove(text + w, text + r, at - r);
    w += at - r;
    if (at == end) break;
    std::size_t k = 3;
    for (r = at + 3; r < end && text[r] == ','; ++r) ++k;
    marks.Removed(w, k - k % 3);
    for (k %= 3; k > 0; --k) text[w++] = ',';
  }
  return w;
}

// Both removals in one pass, each table byte moved at most once: the header
// cannot overlap itself, so the headers to remove are exactly those in the
// original text, and the comma runs are cut in the pieces between them.
// With kStopAtNul, a NUL byte ends the cleaning: `nul` is its place.
template <bool kStopAtNul>
std::size_t Clean(char* text, std::size_t n, std::size_t& nul, Marks& marks) {
  std::size_t w = 0;
  std::size_t r = 0;
  while (true) {
    const std::size_t header = Find<kStopAtNul>(text, n, r, kHeaderText);
    if constexpr (kStopAtNul) {
      if (header < n && text[header] == '\0') {
        nul = header;
        return w;
      }
    }
    w = AppendWithoutTripleCommas(text, w, r, header, marks);
    if (header == n) return w;
    marks.Removed(w, kHeaderLength);
    r = header + kHeaderLength;
  }
}

}  // namespace

namespace {

#if defined(__SSE2__)
struct Sse2 {
  using V = __m128i;
  static constexpr std::size_t kWidth = 16;
  static V Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(char* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V Eq(V v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static unsigned Mask(V v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
};
#else
// Eight bytes at a time in a word, for a CPU without SSE2.
struct Sse2 {
  using V = std::uint64_t;
  static constexpr std::size_t kWidth = 8;
  static V Load(const char* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(char* p, V v) { std::memcpy(p, &v, sizeof v); }
  static V Eq(V v, char c) {
    V m = 0;
    for (unsigned k = 0; k < 8; ++k) m |= V{((v >> (8 * k)) & 0xFF) == static_cast<unsigned char>(c)} << k;
    return m;
  }
  static V And(V a, V b) { return a & b; }
  static V Or(V a, V b) { return a | b; }
  static unsigned Mask(V v) { return static_cast<unsigned>(v); }
};
#endif

std::size_t CleanIntoSse2(const char* text, std::size_t n, char* dst, std::size_t& nul) {
  return simd::CleanInto<Sse2>(text, n, dst, nul);
}

using CleanIntoFn = std::size_t (*)(const char*, std::size_t, char*, std::size_t&);

// Asked once: the .exe runs on whatever CPU its user has.
CleanIntoFn PickCleanInto() {
#if defined(LEXIWEAVE_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return CleanIntoAvx2;
#endif
  return CleanIntoSse2;
}

const CleanIntoFn g_cleanInto = PickCleanInto();

}  // namespace

bool StrContain(std::string_view strs, std::string_view str) {
  return strs.find(str) != std::string_view::npos;
}

std::size_t CleanTable(char* text, std::size_t n, Removals* removals) {
  std::size_t nul = n;
  Marks marks(removals, 0);
  return Clean<false>(text, n, nul, marks);
}

TableCleaner::Begun TableCleaner::Begin(char* piece, std::size_t n) {
  Begun b;
  b.held = heldSize_;
  b.text = piece - b.held;
  std::memcpy(b.text, held_, b.held);
  b.start = fed_;
  fed_ += n;
  b.n = n + b.held;
  // The header cannot overlap itself, so a header that goes on into the
  // next piece starts inside the longest end of this one that begins it.
  b.begun = std::min(b.n, kHeaderLength - 1);
  // Most tables end in their last piece, and every piece is tested: the
  // first byte rules out all but the rare candidate before memcmp is asked.
  while (b.begun > 0 && (b.text[b.n - b.begun] != kHeaderText[0] ||
                         std::memcmp(b.text + b.n - b.begun, kHeaderText, b.begun) != 0)) {
    --b.begun;
  }
  return b;
}

bool TableCleaner::NulAt(const Begun& b, std::size_t nul) {
  if (nul == b.n) return false;
  // What is held back are commas and a header's beginning, never a NUL.
  nul_ = b.start + (nul - b.held);
  return true;
}

std::size_t TableCleaner::Hold(const Begun& b, const char* out, std::size_t w, std::size_t& commas) {
  // A cleaned text never holds three commas in a row, so at most two end
  // it, and they stand for their whole run: k commas and k % 3 commas go
  // the same way with whatever follows. They go out with the next piece,
  // and so does the header's beginning.
  commas = 0;
  while (commas < w && out[w - 1 - commas] == ',') ++commas;
  w -= commas;
  std::memset(held_, ',', commas);
  std::memmove(held_ + commas, b.text + b.n - b.begun, b.begun);
  heldSize_ = commas + b.begun;
  out_ += w;
  return w;
}

std::string_view TableCleaner::Clean(char* piece, std::size_t n, Removals* removals) {
  if (nul_ != kNoNul) return {};
  const Begun b = Begin(piece, n);
  std::size_t nul = b.n;
  Marks marks(removals, out_);
  std::size_t w = lexiweave::Clean<true>(b.text, b.n - b.begun, nul, marks);
  if (NulAt(b, nul)) return {};
  std::size_t commas = 0;
  w = Hold(b, b.text, w, commas);
  // The commas held go out at the place where the next piece begins.
  if (commas > 0) marks.CutBack(w);
  return {b.text, w};
}

std::size_t TableCleaner::CleanInto(char* piece, std::size_t n, char* dst) {
  if (nul_ != kNoNul) return 0;
  const Begun b = Begin(piece, n);
  std::size_t nul = b.n;
  const std::size_t w = g_cleanInto(b.text, b.n - b.begun, dst, nul);
  if (NulAt(b, nul)) return 0;
  std::size_t commas = 0;
  return Hold(b, dst, w, commas);
}

std::size_t CleanTableInto(const char* text, std::size_t n, char* dst, bool wide) {
  std::size_t nul = n;
  return wide ? g_cleanInto(text, n, dst, nul) : CleanIntoSse2(text, n, dst, nul);
}

bool TableText::NulFound(std::uint64_t at) {
  error_ = NotTextReason("not text: NUL byte", decoder_.TableOffset(at));
  return false;
}

}  // namespace lexiweave
