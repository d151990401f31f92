// The cleaned text of a table read as CSV, the way a loader reads the
// merged file: rows, their cells and quotes; and, from where the cleaning
// removed bytes, which rows the merge changes and on which line of the
// table each begins. Pure, and fed in pieces cut anywhere, so that a table
// of any size, and a row of any size, is read in the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/clean.h"

namespace lexiweave {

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
  std::size_t cells = 0;
  std::string_view mark;  ///< the first cell's value, whole
  bool emptyEn = false;   ///< the third cell is empty or missing
  bool emptyTc = false;   ///< the fourth cell is empty or missing
  bool changed = false;   ///< the cleaning removed bytes of it
  /// Where it begins in the table's text, and where its line break begins
  /// there (or the text ends): the row as it was before cleaning.
  std::uint64_t start = 0, end = 0;
  std::string_view shown;  ///< its first cleaned bytes, at most CsvReader::kShown
  bool more = false;       ///< it is longer than `shown`
};

class CsvReader {
 public:
  using OnRow = std::function<void(const CsvRow&)>;

  /// Bytes of a row kept to show it.
  static constexpr std::size_t kShown = 128;

  /// Forgets the table before, for the next one.
  void Start();
  /// Reads the next `n` bytes of the cleaned text, with the `count`
  /// removals the cleaning made at places from here on up to their end
  /// (Removal::at counts the cleaned text from its beginning); `row` gets
  /// each row as its line break, or the text, ends.
  void Read(const char* text, std::size_t n, const Removal* removals, std::size_t count,
            const OnRow& row);
  /// At the text's end: the last row, unless a quote is still open. Takes
  /// the removals at the very end.
  void Finish(const Removal* removals, std::size_t count, const OnRow& row);

  /// The line of the table the next byte stands on.
  std::uint64_t line() const { return line_; }
  /// Cleaned bytes read so far, and table bytes the cleaning removed in
  /// front of the next one (not counting removals at its own place).
  std::uint64_t read() const { return at_; }
  std::uint64_t removed() const { return removed_; }
  /// Where the row in hand, or the next one, begins in the table's text.
  std::uint64_t rowStart() const { return rowStart_; }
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

}  // namespace lexiweave
