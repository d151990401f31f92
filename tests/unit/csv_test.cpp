#include "app/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/clean.h"
#include "app/decode.h"

namespace lexiweave {
namespace {

using namespace std::string_literals;

// A row as the tests spell it: line, cells, mark, en empty, tc empty,
// changed, shown.
struct Row {
  std::uint64_t line;
  std::size_t cells;
  std::string mark;
  bool emptyEn, emptyTc, changed;
  std::string shown;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.line << ", " << r.cells << ", \"" << r.mark << "\", " << r.emptyEn << ", "
            << r.emptyTc << ", " << r.changed << ", \"" << r.shown << "\"}";
}

struct Read {
  std::vector<Row> rows;
  std::uint64_t openQuote = 0;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  for (const Row& row : r.rows) os << row << " ";
  return os << "open quote " << r.openQuote;
}

// The table's text cleaned as the merge cleans it, read in pieces cut at
// `cuts` of the cleaned text, each with the removals up to its end. Also
// checks that every row's place in the table holds the row.
Read ReadInPieces(const std::string& table, const std::vector<std::size_t>& cuts) {
  std::string text = table;
  Removals removals;
  text.resize(CleanTable(text.data(), text.size(), &removals));
  Read out;
  CsvReader reader;
  reader.Start();
  const CsvReader::OnRow row = [&](const CsvRow& r) {
    out.rows.push_back({r.line, r.cells, std::string(r.mark), r.emptyEn, r.emptyTc, r.changed,
                        std::string(r.shown) + (r.more ? "..." : "")});
    EXPECT_LE(r.start, r.end);
    EXPECT_LE(r.end, table.size());
    std::string before = table.substr(r.start, r.end - r.start);
    if (!r.changed) {
      EXPECT_EQ(before.substr(0, CsvReader::kShown), r.shown) << table;
    }
  };
  std::size_t from = 0, r = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? std::min(cuts[i], text.size()) : text.size();
    // A copy of its own, so that a view kept past its piece would show.
    const std::string piece = text.substr(from, to - from);
    std::size_t k = r;
    while (k < removals.size() && removals[k].at <= to) ++k;
    reader.Read(piece.data(), piece.size(), removals.data() + r, k - r, row);
    r = k;
    from = to;
  }
  reader.Finish(removals.data() + r, removals.size() - r, row);
  out.openQuote = reader.openQuote();
  return out;
}

TEST(CsvReader, RowsCellsAndQuotesCutAnywhere) {
  const struct {
    const char* name;
    std::string text;
    Read want;
  } cases[] = {
      {"header line and rows, LF", "mark,name,en,tc\nk1,n1,e1,t1\n",
       {{{2, 4, "k1", false, false, false, "k1,n1,e1,t1"}}}},
      {"CR LF, no final line break", "k1,n1,e1,t1\r\nk2,n2,e2,t2",
       {{{1, 4, "k1", false, false, false, "k1,n1,e1,t1"},
         {2, 4, "k2", false, false, false, "k2,n2,e2,t2"}}}},
      {"a CR alone ends a row", "mark,name,en,tc\rk1,n,e,t\rk2,n\r",
       {{{2, 4, "k1", false, false, false, "k1,n,e,t"}, {3, 2, "k2", true, true, false, "k2,n"}}}},
      {"empty cells and short rows", "k,,\nk,n\n,n,e,\n",
       {{{1, 3, "k", true, true, false, "k,,"},
         {2, 2, "k", true, true, false, "k,n"},
         {3, 4, "", false, true, false, ",n,e,"}}}},
      {"what the merge removes from a row", "k,,,\na,,,b,c\n",
       {{{1, 1, "k", true, true, true, "k"}, {2, 2, "ab", true, true, true, "ab,c"}}}},
      {"a row the merge empties is no row", "k1,n,e,t\n,,,\nmark,name,en,tc\r\nk2,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}, {4, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"blank lines are no rows", "\n\r\nk,n,e,t\n\n\r\r",
       {{{3, 4, "k", false, false, false, "k,n,e,t"}}}},
      {"a CR and a LF the merge brings together stay two lines", "k1,n,e,t\r,,,\nk2,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}, {3, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"removed right behind a CR that ends the row: the next row's",
       "k1,n,e,t\r,,,k2,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}, {2, 4, "k2", false, false, true, "k2,n,e,t"}}}},
      {"quotes hold commas and doubled quotes", "\"k,1\",\"say \"\"hi\"\"\",e,t\n",
       {{{1, 4, "k,1", false, false, false, "\"k,1\",\"say \"\"hi\"\"\",e,t"}}}},
      {"a line break in quotes continues the row", "k,\"two\r\nlines\",e,t\r\nk2,n,e,t\n",
       {{{1, 4, "k", false, false, false, "k,\"two\r\nlines\",e,t"},
         {3, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"a CR alone in quotes is a line too", "k,\"a\rb\rc\",e,t\nk2,n,e,t\n",
       {{{1, 4, "k", false, false, false, "k,\"a\rb\rc\",e,t"}, {4, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"a quote inside a cell is a character", "k\"1,n,e,t\n",
       {{{1, 4, "k\"1", false, false, false, "k\"1,n,e,t"}}}},
      {"what follows a closing quote joins the cell", "\"k\"1,n,\"\",t\n",
       {{{1, 4, "k1", true, false, false, "\"k\"1,n,\"\",t"}}}},
      {"the header inside a cell", "k,\"xmark,name,en,tcx\",e,t\n",
       {{{1, 4, "k", false, false, true, "k,\"xx\",e,t"}}}},
      {"three commas quoted are removed too", "k,\"a,,,b\",e,t\n",
       {{{1, 4, "k", false, false, true, "k,\"ab\",e,t"}}}},
      {"a quote the merge moves out of its cell", "mark,name,en,tc\nk,v,,,\"\nz,w,en,tc\"\nz,Z,en,tc\n",
       {{{2, 2, "k", true, true, true, "k,v\""},
         {3, 4, "z", false, false, false, "z,w,en,tc\""},
         {4, 4, "z", false, false, false, "z,Z,en,tc"}}}},
      {"a quote never closed", "k1,n,e,t\nk2,\"open,e,t\nk3,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}}, 2}},
      {"a quote closed on a later line", "k1,\"a\nb\nc\",e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,\"a\nb\nc\",e,t"}}}},
      {"a CR at the very end", "k,n,e,t\r", {{{1, 4, "k", false, false, false, "k,n,e,t"}}}},
      {"removed at the very end", "k,n,e,t,,,", {{{1, 4, "k", false, false, true, "k,n,e,t"}}}},
  };
  for (const auto& c : cases) {
    // Whole, cut once anywhere, and cut twice at every pair of places.
    ASSERT_EQ(ReadInPieces(c.text, {}), c.want) << c.name;
    for (std::size_t a = 0; a <= c.text.size(); ++a) {
      ASSERT_EQ(ReadInPieces(c.text, {a}), c.want) << c.name << ", cut at " << a;
      for (std::size_t b = a; b <= c.text.size(); ++b) {
        ASSERT_EQ(ReadInPieces(c.text, {a, b}), c.want) << c.name << ", cut at " << a << ", " << b;
      }
    }
  }
}

// Rows longer than sixteen bytes, and quotes and line ends at every place
// within the sixteen bytes read at once.
TEST(CsvReader, LongRowsReadLikeShortOnes) {
  std::string text;
  Read want;
  for (int i = 0; i < 40; ++i) {
    const std::string mark = "key_" + std::string(static_cast<std::size_t>(i), 'x');
    const std::string row = mark + ",\"na,me\"\"" + std::string(static_cast<std::size_t>(i % 17), 'y') +
                            "\",english text here," + (i % 3 == 0 ? "" : "繁體中文");
    text += row + (i % 2 == 0 ? "\r\n" : "\n");
    want.rows.push_back({static_cast<std::uint64_t>(i + 1), 4, mark, false, i % 3 == 0, false, row});
  }
  EXPECT_EQ(ReadInPieces(text, {}), want);
  EXPECT_EQ(ReadInPieces(text, {1, 17, 33, 500, 501}), want);
}

// Nothing of a row is held but its mark and what shows it: a row of any
// size, wherever it lies, is read whole and counted alike.
TEST(CsvReader, RowsOfAnySizeAreReadWholeAndMarksCompareWhole) {
  const std::string mark(3000, 'm');
  const std::string value(5u << 20, 'v');
  const std::string text = "mark,name,en,tc\n" + mark + "," + value + ",e,t,x\nk,\"" + value + "\n" + value +
                           "\",e,t\n";
  Read want;
  want.rows.push_back({2, 5, mark, false, false, false, (mark + ",").substr(0, CsvReader::kShown) + "..."});
  want.rows.push_back({3, 4, "k", false, false, false, ("k,\"" + value).substr(0, CsvReader::kShown) + "..."});
  EXPECT_EQ(ReadInPieces(text, {}), want);
  EXPECT_EQ(ReadInPieces(text, {17, 3000, 1u << 20, 4u << 20, 6u << 20, 9u << 20}), want);
}

// Cut anywhere, a fault is found where its sequence begins.
std::uint64_t Utf8Fault(const std::string& text, std::size_t cut) {
  Utf8Check check;
  check.Start();
  check.Check(text.data(), cut);
  check.Check(text.data() + cut, text.size() - cut);
  check.Finish();
  return check.fault();
}

TEST(Utf8Check, FindsTheFirstSequenceThatIsNotUtf8) {
  const std::string chinese = "键,名,英,繁體中文，文本";  // many three-byte characters in a row
  const struct {
    const char* name;
    std::string text;
    std::uint64_t fault;
  } cases[] = {
      {"ASCII", "mark,name,en,tc\r\n", Utf8Check::kValid},
      {"Chinese, and more than sixteen bytes of it", chinese + chinese, Utf8Check::kValid},
      {"two and four bytes", "é\xF0\x9F\x98\x80x", Utf8Check::kValid},
      {"a lone continuation byte", chinese + "\x80" + chinese, chinese.size()},
      {"a first byte without its tail", "ab\xE4\xBD" + "c"s + chinese, 2},
      {"cut short at the end", chinese + "\xE4\xBD", chinese.size()},
      {"an overlong form", "a\xC0\xAF", 1},
      {"an overlong three-byte form", "a\xE0\x80\xAF", 1},
      {"a surrogate", chinese + "\xED\xA0\x80" + chinese, chinese.size()},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"Big5 bytes", "k,\xA4\xA4\xA4\xE5", 2},
      {"GBK inside Chinese", chinese + "\xD6\xD0\xCE\xC4" + chinese, chinese.size()},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      ASSERT_EQ(Utf8Fault(c.text, cut), c.fault) << c.name << ", cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace lexiweave
