#include "app/csv.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lexiweave {
namespace {

// The bytes that steer the reading: cell and row ends, and quotes.
constexpr bool IsSpecial(unsigned char c) {
  return c == ',' || c == '"' || c == '\n' || c == '\r';
}

// Which of the sixteen bytes at `text` are special, a bit each.
unsigned SpecialMask(const char* text) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(',')), _mm_cmpeq_epi8(x, _mm_set1_epi8('"'))),
                   _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
#else
  unsigned mask = 0;
  for (unsigned k = 0; k < 16; ++k) mask |= IsSpecial(static_cast<unsigned char>(text[k])) ? 1u << k : 0;
  return mask;
#endif
}

std::uint64_t Mix(std::uint64_t word) {
  constexpr std::uint64_t kM = 0xc6a4a7935bd1e995ULL;
  word *= kM;
  word ^= word >> 47;
  return word * kM;
}

// The last 1 to 7 bytes of a mark as the low bytes of a word, the rest
// zero, as if copied into a zeroed word: from loads of the bytes where
// they lie, since a word loaded from bytes just stored one by one waits
// for the stores.
std::uint64_t TailWord(const unsigned char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | std::uint64_t{hi} << (8 * (n - 4));
  }
  return p[0] | std::uint64_t{p[n / 2]} << (8 * (n / 2)) | std::uint64_t{p[n - 1]} << (8 * (n - 1));
}
std::uint64_t TailWord(const char* p, std::size_t n) {
  return TailWord(reinterpret_cast<const unsigned char*>(p), n);
}

}  // namespace

// MurmurHash64A's steps, a word at a time, then its avalanche twice over:
// the set of marks takes its places and tags from the low bits.
void MarkHasher::Add(const char* bytes, std::size_t n) {
  constexpr std::uint64_t kM = 0xc6a4a7935bd1e995ULL;
  length_ += n;
  if (held_ > 0) {
    const std::size_t k = std::min<std::size_t>(n, 8 - held_);
    std::memcpy(tail_ + held_, bytes, k);
    held_ += static_cast<unsigned>(k);
    bytes += k;
    n -= k;
    if (held_ < 8) return;
    std::uint64_t w;
    std::memcpy(&w, tail_, 8);
    hash_ = (hash_ ^ Mix(w)) * kM;
    held_ = 0;
  }
  for (; n >= 8; bytes += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes, 8);
    hash_ = (hash_ ^ Mix(w)) * kM;
  }
  std::memcpy(tail_, bytes, n);
  held_ = static_cast<unsigned>(n);
}

std::uint64_t MarkHasher::Finish() const {
  constexpr std::uint64_t kM = 0xc6a4a7935bd1e995ULL;
  std::uint64_t h = hash_;
  if (held_ > 0) h = (h ^ TailWord(tail_, held_)) * kM;
  h ^= length_ * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

std::uint64_t HashMark(std::string_view mark) {
  // MarkHasher's steps for bytes given at once, without its state.
  constexpr std::uint64_t kM = 0xc6a4a7935bd1e995ULL;
  std::uint64_t h = 0x6c657869776561ULL;
  const char* p = mark.data();
  std::size_t n = mark.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ Mix(w)) * kM;
  }
  if (n > 0) h = (h ^ TailWord(p, n)) * kM;
  h ^= mark.size() * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

void CsvReader::Start() {
  state_ = State::kCellStart;
  afterCr_ = crNext_ = removedAfterCr_ = false;
  bytes_ = value_ = en_ = tc_ = changed_ = more_ = false;
  cell_ = 0;
  table_ = rowTable_ = quoteTable_ = 0;
  line_ = rowLine_ = 1;
  quoteLine_ = openQuote_ = 0;
  at_ = removed_ = rowStart_ = 0;
  mark_.clear();
  shown_.clear();
}

void CsvReader::NextTable() {
  ++table_;
  line_ = 1;
  at_ = removed_ = 0;
  // A CR at the end of the table before ended its line there.
  crNext_ = false;
  if (!bytes_) {
    // Between rows: what the table before removed behind its last line
    // break was a line of its own there.
    changed_ = removedAfterCr_ = false;
    rowTable_ = table_;
    rowLine_ = 1;
    rowStart_ = 0;
  }
}

void CsvReader::Skip(std::uint64_t n) {
  removed_ += n;
  if (!bytes_) rowStart_ = at_ + removed_;
}

void CsvReader::Remove(std::uint64_t n) {
  removed_ += n;
  // A LF behind it ends a line of its own: the CR and it were not one.
  crNext_ = false;
  if (afterCr_) {
    removedAfterCr_ = true;
  } else {
    changed_ = true;
  }
}

void CsvReader::Value(const char* bytes, std::size_t n) {
  value_ = true;
  bytes_ = true;
  if (cell_ == 0) mark_.append(bytes, n);
}

void CsvReader::EndCell() {
  if (cell_ == 2) en_ = value_;
  if (cell_ == 3) tc_ = value_;
  ++cell_;
  value_ = false;
  bytes_ = true;
  state_ = State::kCellStart;
}

void CsvReader::Keep(const char* bytes, std::size_t n) {
  const std::size_t room = kShown - shown_.size();
  if (n > room) more_ = true;
  shown_.append(bytes, std::min(n, room));
}

// The row ends at piece_[i]: its line break, or the text's end.
void CsvReader::EndRow(std::size_t i) {
  if (bytes_) {
    if (cell_ == 2) en_ = value_;
    if (cell_ == 3) tc_ = value_;
    CsvRow r;
    r.line = rowLine_;
    r.table = rowTable_;
    r.cells = cell_ + 1;
    r.mark = mark_;
    r.markLength = mark_.size();
    r.markHash = HashMark(mark_);
    r.emptyEn = r.cells < 3 || !en_;
    r.emptyTc = r.cells < 4 || !tc_;
    r.changed = changed_;
    r.start = rowStart_;
    r.end = at_ + i + removed_;
    if (shown_.empty() && !more_) {
      // Begun in this piece: seen where it lies.
      r.shown = std::string_view(piece_ + rowBegin_, std::min(i - rowBegin_, kShown));
      r.more = i - rowBegin_ > kShown;
    } else {
      Keep(piece_ + rowBegin_, i - rowBegin_);
      r.shown = shown_;
      r.more = more_;
    }
    (*row_)(r);
  }
  state_ = State::kCellStart;
  bytes_ = value_ = en_ = tc_ = changed_ = more_ = false;
  cell_ = 0;
  mark_.clear();
  shown_.clear();
  rowLine_ = line_;
  rowBegin_ = i + 1;
  rowTable_ = table_;
  rowStart_ = at_ + i + 1 + removed_;
}

void CsvReader::Byte(char c, std::size_t i) {
  const bool crBefore = std::exchange(crNext_, false);
  if (afterCr_) {
    afterCr_ = false;
    const bool removed = std::exchange(removedAfterCr_, false);
    if (c == '\n') {
      // The rest of the line break in the cleaned text; in the table, a
      // line of its own when the cleaning emptied one between the two.
      if (!crBefore) ++line_;
      rowLine_ = line_;
      rowBegin_ = i + 1;
      rowTable_ = table_;
      rowStart_ = at_ + i + 1 + removed_;
      return;
    }
    // What was removed behind the CR began this row.
    if (removed) changed_ = true;
  }
  switch (state_) {
    case State::kQuoted:
      if (c == '"') {
        state_ = State::kQuoteSeen;
        return;
      }
      if (c == '\r') {
        ++line_;
        crNext_ = true;
      } else if (c == '\n' && !crBefore) {
        ++line_;
      }
      Value(&c, 1);
      return;
    case State::kQuoteSeen:
      if (c == '"') {  // a doubled quote is one quote of the value
        Value(&c, 1);
        state_ = State::kQuoted;
        return;
      }
      break;  // closed: what follows is read as if unquoted
    case State::kCellStart:
      if (c == '"') {
        state_ = State::kQuoted;
        quoteLine_ = line_;
        quoteTable_ = table_;
        bytes_ = true;
        return;
      }
      break;
    case State::kUnquoted:
      break;
  }
  switch (c) {
    case ',':
      EndCell();
      return;
    case '\n':
      ++line_;
      EndRow(i);
      return;
    case '\r':
      ++line_;
      EndRow(i);
      afterCr_ = true;
      crNext_ = true;
      return;
    default:
      state_ = State::kUnquoted;
      Value(&c, 1);
  }
}

void CsvReader::Read(const char* text, std::size_t n, const Removal* removals, std::size_t count,
                     const OnRow& row) {
  piece_ = text;
  row_ = &row;
  rowBegin_ = 0;
  std::size_t r = 0;
  std::size_t i = 0;
  // Sixteen bytes at a time: the plain bytes between the special ones only
  // add to the value, and are taken as a run, not one by one.
  while (i < n) {
    const std::size_t base = i;
    const std::size_t end = std::min(n, base + 16);
    unsigned mask = 0;
    if (end - base == 16) {
      mask = SpecialMask(text + base);
    } else {
      for (std::size_t k = base; k < end; ++k) {
        if (IsSpecial(static_cast<unsigned char>(text[k]))) mask |= 1u << (k - base);
      }
    }
    while (i < end) {
      // What was removed in front of this byte.
      std::size_t stop = end;
      for (; r < count; ++r) {
        const std::uint64_t at = removals[r].at - at_;
        if (at > i) {
          stop = static_cast<std::size_t>(std::min<std::uint64_t>(at, end));
          break;
        }
        Remove(removals[r].n);
      }
      // After a CR, or a quote in quotes, the next byte decides, whatever it is.
      if (crNext_ || afterCr_ || state_ == State::kQuoteSeen) {
        Byte(text[i], i);
        ++i;
        continue;
      }
      const unsigned ahead = mask >> (i - base);
      const std::size_t next = ahead == 0 ? end : i + static_cast<std::size_t>(std::countr_zero(ahead));
      if (next > i) {
        const std::size_t to = std::min(next, stop);
        if (state_ == State::kCellStart) state_ = State::kUnquoted;
        Value(text + i, to - i);
        i = to;
        continue;
      }
      Byte(text[i], i);
      ++i;
    }
  }
  // Removed behind the last byte: in front of the next piece's first.
  for (; r < count; ++r) Remove(removals[r].n);
  if (rowBegin_ < n) Keep(text + rowBegin_, n - rowBegin_);
  at_ += n;
  piece_ = nullptr;
}

void CsvReader::Finish(const Removal* removals, std::size_t count, const OnRow& row) {
  for (std::size_t r = 0; r < count; ++r) Remove(removals[r].n);
  if (state_ == State::kQuoted) {
    // The rest of the table is one cell: no row of its own to check.
    openQuote_ = quoteLine_;
    return;
  }
  static const char kNothing = '\0';
  piece_ = &kNothing;
  row_ = &row;
  rowBegin_ = 0;
  afterCr_ = crNext_ = removedAfterCr_ = false;
  EndRow(0);
  piece_ = nullptr;
}

}  // namespace lexiweave
