// The cleaned text of the tables read as CSV, the way a loader reads the
// merged file: rows, their cells and quotes, read on from one table into the
// next as the merged file has them one behind the other; and, from where the
// cleaning removed bytes, which rows the merge changes and on which line of
// its table each begins. Pure, and fed in pieces cut anywhere, so that a
// table of any size, and a row of any size, is read in the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/clean.h"

namespace lexiweave {

/// Bytes of a mark that RowScanner keeps of a row: enough for any mark a
/// table is made with. A longer one is known by its length and its hash,
/// and read again where it stands when it must be compared.
inline constexpr std::size_t kMarkHeld = 256;

/// A mark's hash, the same however its bytes arrive.
class MarkHasher {
 public:
  /// Begins another mark.
  void Reset() {
    hash_ = kSeed;
    length_ = 0;
    held_ = 0;
  }
  void Add(const char* bytes, std::size_t n);
  std::uint64_t Finish() const;

 private:
  static constexpr std::uint64_t kSeed = 0x6c657869776561ULL;
  std::uint64_t hash_ = kSeed;
  std::uint64_t length_ = 0;
  char tail_[8] = {};  // bytes of the next word
  unsigned held_ = 0;
};
std::uint64_t HashMark(std::string_view mark);

/// One row. Cells are split at commas outside quotes; a cell that begins
/// with a quote is quoted up to the quote that closes it, and may hold
/// commas, line breaks and doubled quotes (each one quote); what follows a
/// closing quote up to the next comma belongs to the cell too. Outside
/// quotes a LF, a CR LF or a CR alone ends the row. Lines without a byte
/// are no rows. The views stay valid until the callback returns.
struct CsvRow {
  /// The table line it begins on, counted from 1 as the table's own text
  /// counts them (before cleaning): LF, CR LF and a CR alone each end one.
  std::uint64_t line = 0;
  /// The table it begins on, counted by NextTable from Start (0 before the first).
  std::uint32_t table = 0;
  std::size_t cells = 0;
  /// The first cell's value: whole from CsvReader, its first kMarkHeld
  /// bytes from RowScanner; its length and HashMark, whole.
  std::string_view mark;
  std::uint64_t markLength = 0;
  std::uint64_t markHash = 0;
  bool emptyEn = false;   ///< the third cell is empty or missing
  bool emptyTc = false;   ///< the fourth cell is empty or missing
  bool changed = false;   ///< the cleaning removed bytes of it
  /// Where it begins in its table's text, and where its line break begins
  /// in the table it ends in (or the text ends): the row as it was before
  /// cleaning.
  std::uint64_t start = 0, end = 0;
  std::string_view shown;  ///< its first cleaned bytes, at most CsvReader::kShown
  bool more = false;       ///< it is longer than `shown`
};

/// The reference reading, a byte at a time: RowScanner reads alike, faster.
class CsvReader {
 public:
  using OnRow = std::function<void(const CsvRow&)>;

  /// Bytes of a row kept to show it.
  static constexpr std::size_t kShown = 128;

  /// Forgets the tables before, for a text of its own.
  void Start();
  /// The next table's text follows the one before, as in the merged file: a
  /// row or a quote still open goes on in it; lines and places count anew.
  /// What the table before removed on a line of its own changes no row.
  void NextTable();
  /// `n` bytes of the table in front of the next one that belong to no row
  /// and change none (its header line, which the merge takes out).
  void Skip(std::uint64_t n);
  /// Reads the next `n` bytes of the cleaned text, with the `count`
  /// removals the cleaning made at places from here on up to their end
  /// (Removal::at counts the table's cleaned text from its beginning); `row`
  /// gets each row as its line break, or the text, ends.
  void Read(const char* text, std::size_t n, const Removal* removals, std::size_t count,
            const OnRow& row);
  /// At the text's end: the last row, unless a quote is still open. Takes
  /// the removals at the very end.
  void Finish(const Removal* removals, std::size_t count, const OnRow& row);

  /// The line of the table the next byte stands on.
  std::uint64_t line() const { return line_; }
  /// Cleaned bytes of the table read so far, and table bytes the cleaning
  /// removed in front of the next one (not counting removals at its own place).
  std::uint64_t read() const { return at_; }
  std::uint64_t removed() const { return removed_; }
  /// Where the row in hand, or the next one, begins: its table and its
  /// place in that table's text.
  std::uint32_t rowTable() const { return rowTable_; }
  std::uint64_t rowStart() const { return rowStart_; }
  /// The row in hand has begun: the next byte joins it.
  bool inRow() const { return bytes_; }
  /// In a quote: the next byte, whatever it is, is the quoted cell's; where
  /// that quote opened.
  bool inQuote() const { return state_ == State::kQuoted; }
  std::uint32_t quoteTable() const { return quoteTable_; }
  std::uint64_t quoteLine() const { return quoteLine_; }
  /// After Finish: the line where the quote that never closed opened, or 0.
  std::uint64_t openQuote() const { return openQuote_; }

 private:
  enum class State : unsigned char { kCellStart, kUnquoted, kQuoted, kQuoteSeen };

  void Remove(std::uint64_t n);
  void Byte(char c, std::size_t i);
  void Value(const char* bytes, std::size_t n);
  void EndCell();
  void EndRow(std::size_t i);
  void Keep(const char* bytes, std::size_t n);

  State state_ = State::kCellStart;
  // The byte before was a CR outside quotes, which ended a row: a LF right
  // behind it is the same line break.
  bool afterCr_ = false;
  // The byte before was a CR (in quotes or not), with nothing removed
  // since: a LF now ends no line of the table of its own.
  bool crNext_ = false;
  // Something was removed right behind a CR that ended a row: it belongs
  // to the next row, unless a LF follows and it was a line of its own.
  bool removedAfterCr_ = false;
  bool bytes_ = false;    // the row has begun
  bool value_ = false;    // the cell being read has a byte of value
  bool en_ = false;
  bool tc_ = false;
  bool changed_ = false;
  std::size_t cell_ = 0;  // the cell being read, from 0
  std::uint32_t table_ = 0;
  std::uint32_t rowTable_ = 0;
  std::uint32_t quoteTable_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t rowLine_ = 1;
  std::uint64_t quoteLine_ = 0;
  std::uint64_t openQuote_ = 0;
  std::uint64_t at_ = 0;       // cleaned bytes before the piece in hand, then all
  std::uint64_t removed_ = 0;  // table bytes removed in front of the byte in hand
  std::uint64_t rowStart_ = 0;  // in the table's text
  std::string mark_;
  // The row's first bytes from pieces before this one, and where it began
  // in this one.
  std::string shown_;
  bool more_ = false;
  const char* piece_ = nullptr;
  std::size_t rowBegin_ = 0;
  const OnRow* row_ = nullptr;
};

/// Reads as CsvReader does, to the same rows, lines, cells, marks, empty
/// cells and changes, but sixty-four bytes at a time: which of them are
/// commas, quotes and line breaks is found for all at once (with AVX2 where
/// the processor has it, else SSE2), which quotes open and close a cell
/// from those bits, and only the commas and line breaks outside quotes are
/// taken one by one. Where quotes are used as no spreadsheet writes them (a
/// quote inside a cell that did not begin with one), those sixty-four bytes
/// are read a byte at a time. Holds a row's first kShown bytes and its
/// mark's first kMarkHeld, whatever their size.
class RowScanner {
 public:
  using OnRow = CsvReader::OnRow;
  static constexpr std::size_t kShown = CsvReader::kShown;

  /// How the bits are found: the best the processor has, or one of its
  /// ways (for the tests), byte by byte without SIMD at the least.
  enum class Simd { kBest, kAvx2, kSse2, kNone };
  /// Where the next byte stands: at a cell's beginning, in a cell not
  /// quoted, in a quoted cell, or right behind a quote in one (which
  /// closes it, unless another quote follows).
  enum class State : unsigned char { kCellStart, kUnquoted, kQuoted, kQuoteSeen };
  /// What the reading holds between two tables that is needed to read on
  /// from there, as a reading of the same text from a table's start must.
  struct Between {
    State state = State::kCellStart;
    bool rowBegun = false;
  };
  /// Which of sixty-four bytes are quotes, commas, LFs and CRs.
  struct Bits {
    std::uint64_t quote = 0, comma = 0, lf = 0, cr = 0;
  };

  explicit RowScanner(Simd simd = Simd::kBest);
  RowScanner(const RowScanner&) = default;
  RowScanner& operator=(const RowScanner&) = default;

  /// As CsvReader's.
  void Start();
  void NextTable();
  void Skip(std::uint64_t n);
  void Read(const char* text, std::size_t n, const Removal* removals, std::size_t count,
            const OnRow& row);
  void Finish(const Removal* removals, std::size_t count, const OnRow& row);
  std::uint64_t line() const { return line_; }
  std::uint64_t read() const { return pos_ - tableAt_; }
  std::uint64_t removed() const { return removed_; }
  std::uint32_t rowTable() const { return rowTable_; }
  std::uint64_t rowStart() const { return rowStart_; }
  bool inRow() const { return begunBefore_ || pos_ > segment_; }
  bool inQuote() const { return state_ == State::kQuoted; }
  std::uint32_t quoteTable() const { return quoteTable_; }
  std::uint64_t quoteLine() const { return quoteLine_; }
  std::uint64_t openQuote() const { return openQuote_; }

  /// Where the reading stands, between two tables.
  Between between() const;
  /// Begins a reading of part of a text from a place where another reading
  /// stood `at`, at line `line` of table 1: the row it was in (begun before
  /// the place) is passed over, not given.
  void StartAt(const Between& at, std::uint64_t line);
  /// The row in hand, once its mark is whole: `row` gets what is known of it
  /// so far (its line, table, start and mark). False while the mark goes on,
  /// and for a row passed over.
  bool MarkOfRowInHand(CsvRow& row) const;
  /// From now on every byte of the mark of the row that begins on line
  /// `line` of table 1 goes to `sink` as it is read, and at its end `sink`
  /// gets `end`: for a mark longer than kMarkHeld, to compare it whole.
  using MarkSink = std::function<void(std::string_view bytes, bool end)>;
  void StreamMark(std::uint64_t line, MarkSink sink);
  /// Whether rows get their marks' hashes (they do unless told): a reading
  /// that compares marks by their bytes has no need of them.
  void HashMarks(bool hash) { hash_ = hash; }

 private:
  static Simd Best();
  void NewRow(std::uint64_t at);
  void Block(std::size_t at, std::size_t n, const Bits& bits);
  void SlowBlock(std::size_t at, std::size_t n, std::uint64_t& structure, std::uint64_t& opens);
  void LineBreak(std::size_t at, unsigned i, std::uint64_t removals, std::uint64_t ends);
  void EndCell(std::uint64_t at);
  void EndRow(std::uint64_t at);
  void Pass(std::uint64_t i);
  void MarkBytes(const char* bytes, std::size_t n);
  void MarkPart(std::uint64_t from, std::uint64_t to);
  void MarkDone();
  void KeepShown(const char* bytes, std::size_t n);
  bool QuoteAt(std::uint64_t at) const;
  bool HasValue(std::uint64_t from, std::uint64_t to) const;

  void (*bits_)(const char* text, std::size_t blocks, Bits* out) = nullptr;
  // Where the stream of all the tables' cleaned text stands: bytes before
  // the piece in hand, and before the table in hand.
  std::uint64_t pos_ = 0;
  std::uint64_t tableAt_ = 0;
  std::uint64_t removed_ = 0;  // table bytes removed in front of the byte in hand
  std::uint64_t line_ = 1;     // of the table, at the block in hand
  std::uint32_t table_ = 0;
  State state_ = State::kCellStart;
  // The byte before was a CR with nothing removed since: a LF now ends no
  // line of its own.
  bool crBefore_ = false;
  // Something was removed behind the piece before, in front of this one.
  bool removalAhead_ = false;
  // The line in hand: where it began in the stream (behind the last line
  // break outside quotes), and whether something was removed in it. A row
  // when it has a byte, or began before where the reading began.
  std::uint64_t segment_ = 0;
  bool segmentChanged_ = false;
  bool begunBefore_ = false;
  bool skipRow_ = false;  // the row in hand is not to be given
  std::uint32_t rowTable_ = 0;
  std::uint64_t rowLine_ = 1;
  std::uint64_t rowStart_ = 0;  // in its table's text
  // The cell in hand, and where it began in the stream; whether the third
  // and fourth had a value.
  std::size_t cell_ = 0;
  std::uint64_t cellAt_ = 0;
  bool en_ = false, tc_ = false;
  // The mark: its first bytes, its length and hash, where its quotes stand.
  std::string mark_;
  std::uint64_t markLength_ = 0;
  MarkHasher markHash_;
  std::uint64_t markHashed_ = 0;  // once it is whole
  const char* plain_ = nullptr;   // where it lies whole in the piece in hand
  State markState_ = State::kCellStart;
  // The row's first bytes from pieces before this one.
  std::string shown_;
  bool more_ = false;
  std::uint32_t quoteTable_ = 0;
  std::uint64_t quoteLine_ = 0;
  std::uint64_t openQuote_ = 0;
  // The piece in hand; whether the two bytes before it were quotes (bit 0
  // the byte right before).
  const char* piece_ = nullptr;
  unsigned quotesBefore_ = 0;
  // Its removals, and how far each use of them has come.
  const Removal* removals_ = nullptr;
  std::size_t removalCount_ = 0;
  std::size_t bitsNext_ = 0;
  std::size_t passNext_ = 0;
  const OnRow* row_ = nullptr;
  std::uint64_t streamLine_ = 0;
  MarkSink stream_;
  bool hash_ = true;
  CsvRow out_;  // the row given, filled in place
};

}  // namespace lexiweave
