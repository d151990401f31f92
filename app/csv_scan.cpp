// RowScanner: the reading of CsvReader, sixty-four bytes at a time.
#include <algorithm>
#include <bit>
#include <cstring>

#include "app/csv.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LEXIWEAVE_X86 1
#endif

namespace lexiweave {
namespace {

constexpr std::size_t kBlock = 64;
// Blocks whose bits are found in one call: 4 KiB of text, 2 KiB of bits,
// both at hand in the cache when the bits are read.
constexpr std::size_t kBlocksAtOnce = 64;

void BitsPlain(const char* text, std::size_t blocks, RowScanner::Bits* out) {
  for (std::size_t b = 0; b < blocks; ++b, text += kBlock) {
    RowScanner::Bits m;
    for (unsigned k = 0; k < kBlock; ++k) {
      const std::uint64_t bit = std::uint64_t{1} << k;
      switch (text[k]) {
        case '"':
          m.quote |= bit;
          break;
        case ',':
          m.comma |= bit;
          break;
        case '\n':
          m.lf |= bit;
          break;
        case '\r':
          m.cr |= bit;
          break;
        default:
          break;
      }
    }
    out[b] = m;
  }
}

#if LEXIWEAVE_X86
std::uint64_t Hits16(__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i c) {
  const auto bits = [](__m128i x, __m128i c) {
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, c)))};
  };
  return bits(x0, c) | bits(x1, c) << 16 | bits(x2, c) << 32 | bits(x3, c) << 48;
}

void BitsSse2(const char* text, std::size_t blocks, RowScanner::Bits* out) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (std::size_t b = 0; b < blocks; ++b, text += kBlock) {
    const auto* p = reinterpret_cast<const __m128i*>(text);
    const __m128i x0 = _mm_loadu_si128(p);
    const __m128i x1 = _mm_loadu_si128(p + 1);
    const __m128i x2 = _mm_loadu_si128(p + 2);
    const __m128i x3 = _mm_loadu_si128(p + 3);
    out[b] = {Hits16(x0, x1, x2, x3, quote), Hits16(x0, x1, x2, x3, comma), Hits16(x0, x1, x2, x3, lf),
              Hits16(x0, x1, x2, x3, cr)};
  }
}

__attribute__((target("avx2"))) std::uint64_t Hits32(__m256i lo, __m256i hi, __m256i c) {
  const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)));
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)));
  return std::uint64_t{low} | std::uint64_t{high} << 32;
}

__attribute__((target("avx2"))) void BitsAvx2(const char* text, std::size_t blocks, RowScanner::Bits* out) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  for (std::size_t b = 0; b < blocks; ++b, text += kBlock) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 32));
    out[b] = {Hits32(lo, hi, quote), Hits32(lo, hi, comma), Hits32(lo, hi, lf), Hits32(lo, hi, cr)};
  }
}
#endif

// Bit i: whether an odd number of the bits up to and at i are set.
std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bits set in `x`, which has few: a line end or two in sixty-four
// bytes. (x86-64 has no popcount of its own before SSE4.2's, which the
// program does not ask of a processor.)
unsigned Count(std::uint64_t x) {
  unsigned n = 0;
  for (; x != 0; x &= x - 1) ++n;
  return n;
}

// The bits below bit i, for i up to 64.
std::uint64_t Below(unsigned i) { return i >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << i) - 1; }

}  // namespace

RowScanner::Simd RowScanner::Best() {
#if LEXIWEAVE_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? Simd::kAvx2 : Simd::kSse2;
#else
  return Simd::kNone;
#endif
}

RowScanner::RowScanner(Simd simd) {
  static const Simd best = Best();
  if (simd == Simd::kBest) simd = best;
#if LEXIWEAVE_X86
  // What the processor cannot do falls back to what every x86-64 can.
  if (simd == Simd::kAvx2 && best != Simd::kAvx2) simd = Simd::kSse2;
  bits_ = simd == Simd::kAvx2 ? BitsAvx2 : simd == Simd::kSse2 ? BitsSse2 : BitsPlain;
#else
  bits_ = BitsPlain;
#endif
  Start();
}

void RowScanner::Start() {
  pos_ = tableAt_ = removed_ = 0;
  line_ = 1;
  table_ = 0;
  state_ = State::kCellStart;
  crBefore_ = removalAhead_ = false;
  segment_ = 0;
  segmentChanged_ = begunBefore_ = skipRow_ = false;
  rowTable_ = 0;
  rowLine_ = 1;
  rowStart_ = 0;
  NewRow(0);
  quoteTable_ = 0;
  quoteLine_ = openQuote_ = 0;
  quotesBefore_ = 0;
}

void RowScanner::NewRow(std::uint64_t at) {
  cell_ = 0;
  cellAt_ = at;
  en_ = tc_ = false;
  mark_.clear();
  markLength_ = 0;
  markHash_.Reset();
  markHashed_ = HashMark({});
  plain_ = nullptr;
  markState_ = State::kCellStart;
  shown_.clear();
  more_ = false;
}

void RowScanner::NextTable() {
  if (!inRow()) {
    // Between rows: what the table before removed behind its last line
    // break was a line of its own there.
    segmentChanged_ = removalAhead_ = false;
  }
  ++table_;
  tableAt_ = pos_;
  removed_ = 0;
  line_ = 1;
  // A CR at the end of the table before ended its line there.
  crBefore_ = false;
  if (!inRow()) {
    rowTable_ = table_;
    rowLine_ = 1;
    rowStart_ = 0;
  }
}

void RowScanner::Skip(std::uint64_t n) {
  removed_ += n;
  if (!inRow()) rowStart_ = pos_ - tableAt_ + removed_;
}

RowScanner::Between RowScanner::between() const { return {state_, inRow()}; }

void RowScanner::StartAt(const Between& at, std::uint64_t line) {
  Start();
  table_ = rowTable_ = 1;
  line_ = rowLine_ = line;
  state_ = at.state;
  begunBefore_ = skipRow_ = at.rowBegun;
}

bool RowScanner::MarkOfRowInHand(CsvRow& row) const {
  if (skipRow_ || !inRow() || cell_ == 0) return false;
  row = CsvRow();
  row.line = rowLine_;
  row.table = rowTable_;
  row.start = rowStart_;
  row.mark = mark_;
  row.markLength = markLength_;
  row.markHash = markHashed_;
  return true;
}

// The mark's bytes as the cell has them: a quote that begins the cell
// opens it, two in it are one, and after the one that closes it the rest
// is read as it is.
void RowScanner::MarkBytes(const char* bytes, std::size_t n) {
  if (n == 0) return;
  const bool stream = stream_ && rowTable_ == 1 && rowLine_ == streamLine_ && !skipRow_;
  const auto value = [this, stream](const char* v, std::size_t k) {
    const std::size_t room = kMarkHeld - mark_.size();
    if (markLength_ + k > kMarkHeld && hash_) {
      // Longer than it is held: hashed from its beginning on as it goes.
      if (markLength_ <= kMarkHeld) markHash_.Add(mark_.data(), mark_.size());
      markHash_.Add(v, k);
    }
    mark_.append(v, std::min(k, room));
    markLength_ += k;
    if (stream) stream_(std::string_view(v, k), false);
  };
  if (markState_ == State::kCellStart && bytes[0] != '"') {
    // Its bytes as they lie in the piece, if it ends in it.
    plain_ = bytes;
  } else {
    plain_ = nullptr;
  }
  if (markState_ == State::kUnquoted || plain_ != nullptr) {
    markState_ = State::kUnquoted;
    value(bytes, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    switch (markState_) {
      case State::kCellStart:
        markState_ = c == '"' ? State::kQuoted : State::kUnquoted;
        if (c != '"') value(&c, 1);
        break;
      case State::kQuoted:
        if (c == '"') {
          markState_ = State::kQuoteSeen;
        } else {
          // The rest up to a quote, as one run.
          const void* q = std::memchr(bytes + i, '"', n - i);
          const std::size_t to = q == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(q) - bytes);
          value(bytes + i, to - i);
          i = to - 1;
        }
        break;
      case State::kQuoteSeen:
        markState_ = c == '"' ? State::kQuoted : State::kUnquoted;
        value(&c, 1);
        if (markState_ == State::kUnquoted) {
          value(bytes + i + 1, n - i - 1);
          return;
        }
        break;
      case State::kUnquoted:
        value(bytes + i, n - i);
        return;
    }
  }
}

// The part of [from, to) of the stream that lies in the piece in hand.
void RowScanner::MarkPart(std::uint64_t from, std::uint64_t to) {
  from = std::max(from, pos_);
  if (to > from) MarkBytes(piece_ + (from - pos_), static_cast<std::size_t>(to - from));
}

void RowScanner::KeepShown(const char* bytes, std::size_t n) {
  const std::size_t room = kShown - shown_.size();
  if (n > room) more_ = true;
  shown_.append(bytes, std::min(n, room));
}

bool RowScanner::QuoteAt(std::uint64_t at) const {
  if (at >= pos_) return piece_[at - pos_] == '"';
  return ((quotesBefore_ >> (pos_ - at - 1)) & 1) != 0;
}

// A cell has no value when it is empty or two quotes, "".
bool RowScanner::HasValue(std::uint64_t from, std::uint64_t to) const {
  return to - from != 0 && !(to - from == 2 && QuoteAt(from) && QuoteAt(from + 1));
}

void RowScanner::StreamMark(std::uint64_t line, MarkSink sink) {
  streamLine_ = line;
  stream_ = std::move(sink);
}

// The mark ends in the piece in hand: hashed now, from the piece's bytes
// where it lies there whole (read back from `mark_`, just written, a load
// would wait for the writes), or as it streamed when it is longer.
void RowScanner::MarkDone() {
  if (!hash_) {
    markHashed_ = 0;
  } else if (markLength_ > kMarkHeld) {
    markHashed_ = markHash_.Finish();
  } else if (plain_ != nullptr) {
    markHashed_ = HashMark(std::string_view(plain_, static_cast<std::size_t>(markLength_)));
  } else {
    markHashed_ = HashMark(mark_);
  }
  plain_ = nullptr;
  if (stream_ && rowTable_ == 1 && rowLine_ == streamLine_ && !skipRow_) stream_({}, true);
}

void RowScanner::EndCell(std::uint64_t at) {
  switch (cell_) {
    case 0:
      MarkPart(cellAt_, at);
      MarkDone();
      break;
    case 2:
      en_ = HasValue(cellAt_, at);
      break;
    case 3:
      tc_ = HasValue(cellAt_, at);
      break;
    default:
      break;
  }
  ++cell_;
  cellAt_ = at + 1;
}

// The row in hand ends at stream byte `at`: its line break, or the end.
void RowScanner::EndRow(std::uint64_t at) {
  if (skipRow_) return;
  if (cell_ == 0) {
    MarkPart(cellAt_, at);
    MarkDone();
  }
  if (cell_ == 2) en_ = HasValue(cellAt_, at);
  if (cell_ == 3) tc_ = HasValue(cellAt_, at);
  // Filled in place: a row built afresh each time is zeroed first, which
  // costs more than filling it.
  CsvRow& r = out_;
  r.line = rowLine_;
  r.table = rowTable_;
  r.cells = cell_ + 1;
  r.mark = mark_;
  r.markLength = markLength_;
  // Hashed on this thread, where the mark's bytes have just been seen; a
  // thread that hashed them later would first fetch them from its cache.
  r.markHash = markHashed_;
  r.emptyEn = r.cells < 3 || !en_;
  r.emptyTc = r.cells < 4 || !tc_;
  r.changed = segmentChanged_;
  r.start = rowStart_;
  r.end = at - tableAt_ + removed_;
  if (segment_ >= pos_ && !begunBefore_) {
    // Begun in this piece: seen where it lies.
    const std::size_t n = static_cast<std::size_t>(at - segment_);
    r.shown = std::string_view(piece_ + (segment_ - pos_), std::min(n, kShown));
    r.more = n > kShown;
  } else {
    if (at > pos_) KeepShown(piece_, static_cast<std::size_t>(at - pos_));
    r.shown = shown_;
    r.more = more_;
  }
  (*row_)(r);
}

// Removals up to and at piece byte `i` are behind the reading.
void RowScanner::Pass(std::uint64_t i) {
  const std::uint64_t piece = pos_ - tableAt_;
  for (; passNext_ < removalCount_ && removals_[passNext_].at - piece <= i; ++passNext_) {
    removed_ += removals_[passNext_].n;
  }
}

// A line break outside quotes at piece byte `i` of the block at `at`, whose
// removals are `removals` and line ends `ends`.
void RowScanner::LineBreak(std::size_t at, unsigned i, std::uint64_t removals, std::uint64_t ends) {
  const std::uint64_t block = pos_ + at;
  const std::uint64_t byte = block + i;
  const unsigned from = segment_ > block ? static_cast<unsigned>(segment_ - block) : 0;
  if ((removals & Below(i + 1) & ~Below(from)) != 0) segmentChanged_ = true;
  Pass(at + i);
  const bool row = begunBefore_ || byte > segment_;
  if (row) EndRow(byte);
  segment_ = byte + 1;
  segmentChanged_ = begunBefore_ = skipRow_ = false;
  rowTable_ = table_;
  rowLine_ = line_ + Count(ends & Below(i + 1));
  rowStart_ = segment_ - tableAt_ + removed_;
  if (row) NewRow(segment_);
  cellAt_ = segment_;
}

void RowScanner::Block(std::size_t at, std::size_t n, const Bits& bits) {
  const std::uint64_t valid = Below(static_cast<unsigned>(n));
  const std::uint64_t quote = bits.quote & valid;
  const std::uint64_t breaks = (bits.lf | bits.cr) & valid;
  const std::uint64_t any = (bits.comma & valid) | breaks;
  const std::uint64_t last = std::uint64_t{1} << (n - 1);
  // Removals in front of bytes of this block.
  std::uint64_t removals = 0;
  if (at == 0 && removalAhead_) {
    removals = 1;
    removalAhead_ = false;
  }
  const std::uint64_t piece = pos_ - tableAt_;
  for (; bitsNext_ < removalCount_ && removals_[bitsNext_].at - piece < at + n; ++bitsNext_) {
    removals |= std::uint64_t{1} << (removals_[bitsNext_].at - piece - at);
  }

  // Which commas and line breaks stand outside quotes, and which quotes
  // open a cell: a quote toggles, as spreadsheets write them, so those
  // inside quotes are the bits after an odd number of quotes. That holds
  // while every quote that opens one stands at a cell's beginning or right
  // behind a quote that closed one (a quote doubled in a quoted cell);
  // where one does not, the block is read a byte at a time.
  std::uint64_t structure = any;
  std::uint64_t opens = 0;
  if (quote != 0 || state_ == State::kQuoted) {
    const std::uint64_t odd = PrefixXor(quote);
    const std::uint64_t inside = (state_ == State::kQuoted ? ~odd : odd) & valid;
    const std::uint64_t toggledOn = quote & inside;
    const std::uint64_t closes = quote & ~inside;
    structure = any & ~inside;
    const std::uint64_t first = state_ == State::kCellStart || state_ == State::kQuoteSeen ? 1 : 0;
    if ((toggledOn & ~((structure | closes) << 1 | first)) != 0) {
      SlowBlock(at, n, structure, opens);
    } else {
      opens = toggledOn & (structure << 1 | (state_ == State::kCellStart ? 1 : 0));
      state_ = (inside & last) != 0   ? State::kQuoted
               : (closes & last) != 0 ? State::kQuoteSeen
               : (structure & last) != 0 ? State::kCellStart
                                         : State::kUnquoted;
    }
  } else {
    state_ = (structure & last) != 0 ? State::kCellStart : State::kUnquoted;
  }

  // A LF ends a line of the table unless a CR stands right before it with
  // nothing removed between them; a CR always ends one.
  const std::uint64_t cr = bits.cr & valid;
  const std::uint64_t crBefore = (cr << 1 | (crBefore_ ? 1 : 0)) & ~removals;
  const std::uint64_t ends = cr | (bits.lf & valid & ~crBefore);
  // Where the last quote that opened a cell stands: the quote open at the
  // end, when one is (it may yet be doubled in the next block).
  if (opens != 0) {
    const auto q = static_cast<unsigned>(63 - std::countl_zero(opens));
    quoteTable_ = table_;
    quoteLine_ = line_ + Count(ends & Below(q));
  }

  // A LF right behind a CR outside quotes, nothing removed between them, is
  // the rest of its line break: the line that follows begins a byte later.
  const std::uint64_t crlf = bits.lf & (structure & cr) << 1 & structure & ~removals;
  for (std::uint64_t e = structure; e != 0; e &= e - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(e));
    if (((crlf >> i) & 1) != 0) {
      ++segment_;
      ++rowStart_;
      cellAt_ = segment_;
    } else if (((breaks >> i) & 1) != 0) {
      LineBreak(at, i, removals, ends);
    } else {
      EndCell(pos_ + at + i);
    }
  }
  const std::uint64_t block = pos_ + at;
  const unsigned from = segment_ > block ? static_cast<unsigned>(segment_ - block) : 0;
  if (from < n && (removals & ~Below(from)) != 0) segmentChanged_ = true;
  line_ += Count(ends);
  crBefore_ = (cr & last) != 0;
}

// The block at `at` read as CsvReader reads it, byte by byte, from the
// state before it.
void RowScanner::SlowBlock(std::size_t at, std::size_t n, std::uint64_t& structure, std::uint64_t& opens) {
  structure = opens = 0;
  State s = state_;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = piece_[at + k];
    const std::uint64_t bit = std::uint64_t{1} << k;
    switch (s) {
      case State::kQuoted:
        if (c == '"') s = State::kQuoteSeen;
        continue;
      case State::kQuoteSeen:
        if (c == '"') {
          s = State::kQuoted;
          continue;
        }
        break;
      case State::kCellStart:
        if (c == '"') {
          s = State::kQuoted;
          opens |= bit;
          continue;
        }
        break;
      case State::kUnquoted:
        break;
    }
    if (c == ',' || c == '\n' || c == '\r') {
      structure |= bit;
      s = State::kCellStart;
    } else {
      s = State::kUnquoted;
    }
  }
  state_ = s;
}

void RowScanner::Read(const char* text, std::size_t n, const Removal* removals, std::size_t count,
                      const OnRow& row) {
  piece_ = text;
  row_ = &row;
  removals_ = removals;
  removalCount_ = count;
  bitsNext_ = passNext_ = 0;
  Bits bits[kBlocksAtOnce];
  std::size_t at = 0;
  while (n - at >= kBlock) {
    const std::size_t blocks = std::min(kBlocksAtOnce, (n - at) / kBlock);
    bits_(text + at, blocks, bits);
    for (std::size_t b = 0; b < blocks; ++b, at += kBlock) Block(at, kBlock, bits[b]);
  }
  if (at < n) {
    char tail[kBlock] = {};
    std::memcpy(tail, text + at, n - at);
    bits_(tail, 1, bits);
    Block(at, n - at, bits[0]);
  }
  // Removed behind the last byte: in front of the next piece's first.
  Pass(n);
  if (bitsNext_ < removalCount_) removalAhead_ = true;
  const std::uint64_t end = pos_ + n;
  if (begunBefore_ || end > segment_) {
    // The row goes on in the next piece.
    if (cell_ == 0) MarkPart(cellAt_, end);
    const std::uint64_t from = std::max(segment_, pos_);
    if (end > from) KeepShown(text + (from - pos_), static_cast<std::size_t>(end - from));
  }
  if (n >= 2) {
    quotesBefore_ = (text[n - 1] == '"' ? 1u : 0u) | (text[n - 2] == '"' ? 2u : 0u);
  } else if (n == 1) {
    quotesBefore_ = ((quotesBefore_ << 1) & 2u) | (text[0] == '"' ? 1u : 0u);
  }
  pos_ = end;
  piece_ = nullptr;
  plain_ = nullptr;  // the piece goes
}

void RowScanner::Finish(const Removal* removals, std::size_t count, const OnRow& row) {
  row_ = &row;
  for (std::size_t r = 0; r < count; ++r) removed_ += removals[r].n;
  if ((count > 0 || removalAhead_) && inRow()) segmentChanged_ = true;
  removalAhead_ = false;
  if (state_ == State::kQuoted) {
    // The rest of the table is one cell: no row of its own to check.
    openQuote_ = quoteLine_;
    return;
  }
  if (inRow()) EndRow(pos_);
  segment_ = pos_;
  begunBefore_ = false;
}

}  // namespace lexiweave
