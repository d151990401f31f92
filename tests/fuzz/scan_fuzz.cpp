// RowScanner against CsvReader on tables read one behind the other (the
// input's NUL bytes, which no table holds, part them), in pieces cut where
// the first byte says: every row alike, and the reading alike between
// tables. Then each table read again from where the reading stood at its
// beginning, and the rest of a table from one of its rows: the rows that
// begin there, alike again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/clean.h"
#include "app/csv.h"
#include "tests/fuzz/check.h"

namespace {

using lexiweave::CsvReader;
using lexiweave::CsvRow;
using lexiweave::kHeader;
using lexiweave::Removal;
using lexiweave::Removals;
using lexiweave::RowScanner;

struct Row {
  CsvRow row;
  std::string mark, shown;
  std::uint64_t hash;  // of the whole mark
};

struct Cleaned {
  std::string text;
  Removals removals;
  bool headerLine = false;
};

// As the check reads a table: cleaned, its header line passed over.
Cleaned Clean(std::string_view raw) {
  Cleaned c;
  c.text = raw;
  c.text.resize(lexiweave::CleanTable(c.text.data(), c.text.size(), &c.removals));
  c.headerLine = raw.starts_with(kHeader) &&
                 (raw.size() == kHeader.size() || raw[kHeader.size()] == '\n' || raw[kHeader.size()] == '\r');
  if (c.headerLine) {
    c.removals.front().n -= kHeader.size();
    if (c.removals.front().n == 0) c.removals.erase(c.removals.begin());
  }
  return c;
}

// Reads `c` into `reader` in pieces of `step` bytes, each in a buffer of its
// own so that AddressSanitizer sees a view kept past its piece.
template <class Reader>
void Feed(Reader& reader, const Cleaned& c, std::size_t step, const CsvReader::OnRow& row) {
  if (c.headerLine) reader.Skip(kHeader.size());
  std::size_t r = 0;
  for (std::size_t from = 0; from < c.text.size(); from += step) {
    const std::size_t n = std::min(step, c.text.size() - from);
    const std::unique_ptr<char[]> piece(new char[n]);
    std::memcpy(piece.get(), c.text.data() + from, n);
    std::size_t k = r;
    while (k < c.removals.size() && c.removals[k].at <= from + n) ++k;
    reader.Read(piece.get(), n, c.removals.data() + r, k - r, row);
    r = k;
  }
  reader.Read(nullptr, 0, c.removals.data() + r, c.removals.size() - r, row);
}

CsvReader::OnRow Collect(std::vector<Row>& rows) {
  return [&rows](const CsvRow& r) {
    rows.push_back({r, std::string(r.mark), std::string(r.shown), r.markHash});
    rows.back().row.mark = {};
    rows.back().row.shown = {};
  };
}

// Alike but for the table, which a reading begun later counts otherwise.
bool Same(const Row& a, const Row& b) {
  return a.row.line == b.row.line && a.row.cells == b.row.cells &&
         a.mark.substr(0, lexiweave::kMarkHeld) == b.mark.substr(0, lexiweave::kMarkHeld) &&
         a.row.markLength == b.row.markLength && a.hash == b.hash &&
         a.row.emptyEn == b.row.emptyEn && a.row.emptyTc == b.row.emptyTc && a.row.changed == b.row.changed &&
         a.row.start == b.row.start && a.row.end == b.row.end && a.shown == b.shown && a.row.more == b.row.more;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 97;
  const RowScanner::Simd simd = data[1] % 3 == 0   ? RowScanner::Simd::kNone
                                : data[1] % 3 == 1 ? RowScanner::Simd::kSse2
                                                   : RowScanner::Simd::kAvx2;
  std::vector<std::string> raw(1);
  for (std::size_t i = 2; i < size; ++i) {
    if (data[i] == 0) {
      raw.emplace_back();
    } else {
      raw.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<Cleaned> tables;
  for (const std::string& t : raw) tables.push_back(Clean(t));

  CsvReader reference;
  RowScanner scanner(simd);
  reference.Start();
  scanner.Start();
  std::vector<Row> want, got;
  const CsvReader::OnRow toWant = Collect(want), toGot = Collect(got);
  std::vector<RowScanner::Between> starts;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (t > 0) {
      reference.NextTable();
      scanner.NextTable();
    }
    starts.push_back(scanner.between());
    Feed(reference, tables[t], step, toWant);
    Feed(scanner, tables[t], 1 + (step * 7) % 131, toGot);
    FUZZ_CHECK(got.size() == want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      FUZZ_CHECK(Same(got[k], want[k]) && got[k].row.table == want[k].row.table);
    }
    FUZZ_CHECK(scanner.line() == reference.line());
    FUZZ_CHECK(scanner.read() == reference.read());
    FUZZ_CHECK(scanner.removed() == reference.removed());
    FUZZ_CHECK(scanner.inRow() == reference.inRow());
    FUZZ_CHECK(scanner.rowTable() == reference.rowTable());
    FUZZ_CHECK(scanner.rowStart() == reference.rowStart());
    FUZZ_CHECK(scanner.inQuote() == reference.inQuote());
    if (scanner.inQuote()) {
      FUZZ_CHECK(scanner.quoteTable() == reference.quoteTable());
      FUZZ_CHECK(scanner.quoteLine() == reference.quoteLine());
    }
  }
  reference.Finish(nullptr, 0, toWant);
  scanner.Finish(nullptr, 0, toGot);
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    FUZZ_CHECK(Same(got[k], want[k]) && got[k].row.table == want[k].row.table);
  }
  FUZZ_CHECK(scanner.openQuote() == reference.openQuote());

  // Some tables read again from where the reading stood at their
  // beginning: the rows that begin in each, and their marks.
  for (std::size_t t = 0; t < tables.size(); t += 1 + tables.size() / 8) {
    RowScanner again(simd);
    again.StartAt(starts[t], 1);
    std::vector<Row> rows;
    const CsvReader::OnRow toRows = Collect(rows);
    for (std::size_t k = t; k < tables.size(); ++k) {
      if (k > t) again.NextTable();
      Feed(again, tables[k], step, toRows);
    }
    again.Finish(nullptr, 0, toRows);
    std::size_t next = 0;
    for (const Row& w : want) {
      if (w.row.table != t) continue;
      while (next < rows.size() && rows[next].row.table != 1) ++next;
      FUZZ_CHECK(next < rows.size());
      FUZZ_CHECK(Same(w, rows[next++]));
    }
    for (; next < rows.size(); ++next) FUZZ_CHECK(rows[next].row.table != 1);
  }

  // The rest of a table from the beginning of one of its rows, cleaned on
  // its own: its rows from there, at their lines, their places counted
  // from there.
  // A few rows of them: each reads the rest of its table again.
  for (std::size_t k = 0; k < want.size(); k += 1 + want.size() / 8) {
    const Row& w = want[k];
    const std::string& t = raw[w.row.table];
    if (w.row.start == 0 || w.row.start >= t.size()) continue;
    // Not the table's beginning: a header text here is a row's, not passed over.
    Cleaned plain;
    plain.text = t.substr(w.row.start);
    plain.text.resize(lexiweave::CleanTable(plain.text.data(), plain.text.size(), &plain.removals));
    RowScanner again(simd);
    again.StartAt({}, w.row.line);
    std::vector<Row> rows;
    const CsvReader::OnRow toRows = Collect(rows);
    Feed(again, plain, step, toRows);
    std::size_t next = 0;
    for (const Row& v : want) {
      if (v.row.table != w.row.table || v.row.start < w.row.start) continue;
      if (next == rows.size()) break;  // the last row goes on in the next table
      Row shifted = rows[next++];
      shifted.row.start += w.row.start;
      shifted.row.end += w.row.start;
      FUZZ_CHECK(Same(v, shifted));
    }
  }
  return 0;
}
