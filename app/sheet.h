// The sheet that comes back from the translators, read as a CSV reader reads
// it, and the rows and cells of a text split the same way, with where each
// cell lies: what putting a translation back into a table needs. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lexiweave {

/// A cell: its value (quotes taken off, doubled quotes made one) and where
/// its bytes lie in the text split, up to the comma or line break that
/// ends it.
struct Cell {
  std::size_t begin = 0, end = 0;
  std::string value;
};

/// A row, split as CsvReader reads rows: at commas outside quotes; a cell
/// that begins with a quote is quoted up to the quote that closes it and may
/// hold commas, line breaks and doubled quotes, and what follows the closing
/// quote up to the next comma belongs to the cell too; outside quotes a LF, a
/// CR LF or a CR alone ends the row; lines without a byte are no rows.
struct SplitRow {
  std::uint64_t line = 0;  ///< the line it begins on, from 1: LF, CR LF and a CR alone each end one
  std::size_t start = 0;   ///< where it begins in the text
  std::size_t end = 0;     ///< where its line break begins, or the text ends
  std::vector<Cell> cells;
};

using OnSplitRow = std::function<void(const SplitRow&)>;

/// Splits the whole of `text` into rows, each handed to `row` (the cells
/// are reused for the next). Returns the line where a quote opens that never
/// closes (the rest of the text is one cell, and no row), else 0.
std::uint64_t SplitRows(std::string_view text, const OnSplitRow& row);

/// `value` as a cell: quoted, with its quotes doubled, exactly when it
/// holds a comma, a quote or a line break; else as it is.
std::string CellText(std::string_view value);

/// The returned sheet: a CSV as the merged file is or as Excel saves it
/// back (a byte-order mark, CR LF, UTF-16), whose first row names its
/// columns; `mark`, `en` and `tc` are found by name wherever they stand.
class Sheet {
 public:
  struct Row {
    std::uint64_t line = 0;
    std::string_view mark, en, tc;  ///< "" where the row is too short
  };

  /// Reads the sheet's bytes. False when it is refused whole: then
  /// problemLine() says on which line (0: the file as a whole, which is no
  /// text) and problem() why, and what to do.
  bool Read(std::string bytes);

  const std::vector<Row>& rows() const { return rows_; }
  /// The line where a quote opens that never closes, or 0: nothing of the
  /// sheet from there on is a row.
  std::uint64_t openQuote() const { return openQuote_; }
  std::uint64_t problemLine() const { return problemLine_; }
  const std::string& problem() const { return problem_; }

 private:
  bool Refuse(std::uint64_t line, std::string why);
  bool Columns(const SplitRow& header);

  std::vector<Row> rows_;
  std::string values_;  // every value the rows hold, one after the other
  std::size_t mark_ = 0, en_ = 0, tc_ = 0;  // the columns, by their place
  std::uint64_t openQuote_ = 0;
  std::uint64_t problemLine_ = 0;
  std::string problem_;
};

}  // namespace lexiweave
