#include "app/sheet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/csv.h"
#include "tests/utf16_file.h"

namespace lexiweave {
namespace {

using testing::Utf16File;

// A row as a test writes it: its line, where it lies, and each cell's value
// with where its bytes lie.
struct Seen {
  std::uint64_t line;
  std::size_t start, end;
  std::vector<std::string> cells;  // "value@begin-end"
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "line " << s.line << " [" << s.start << "," << s.end << ") " << ::testing::PrintToString(s.cells);
}

std::vector<Seen> Split(std::string_view text, std::uint64_t* openQuote = nullptr) {
  std::vector<Seen> rows;
  const std::uint64_t open = SplitRows(text, [&](const SplitRow& r) {
    Seen s{r.line, r.start, r.end, {}};
    for (const Cell& c : r.cells) {
      s.cells.push_back(c.value + "@" + std::to_string(c.begin) + "-" + std::to_string(c.end));
    }
    rows.push_back(s);
  });
  if (openQuote != nullptr) *openQuote = open;
  return rows;
}

TEST(SplitRows, CellsWithTheirValuesAndWhereTheyLie) {
  const struct {
    std::string text;
    std::vector<Seen> want;
    std::uint64_t openQuote;
  } cases[] = {
      {"a,b,c,d\n", {{1, 0, 7, {"a@0-1", "b@2-3", "c@4-5", "d@6-7"}}}, 0},
      // Quoted: commas, line breaks and doubled quotes are the value's; what
      // follows the closing quote belongs to the cell too.
      {"k,\"x,y\",\"say \"\"hi\"\"\",\"a\nb\"c\r\n",
       {{1, 0, 27, {"k@0-1", "x,y@2-7", "say \"hi\"@8-20", "a\nbc@21-27"}}}, 0},
      // A quote inside an unquoted cell is a byte like any other.
      {"a\"b,c\"\"", {{1, 0, 7, {"a\"b@0-3", "c\"\"@4-7"}}}, 0},
      // LF, CR LF and a CR alone end rows and lines; lines without a byte
      // are no rows, and empty cells are cells.
      {"a\r\n\nb\r\rc,\n,", {{1, 0, 1, {"a@0-1"}}, {3, 4, 5, {"b@4-5"}}, {5, 7, 9, {"c@7-8", "@9-9"}},
                              {6, 10, 11, {"@10-10", "@11-11"}}}, 0},
      // Line breaks in quotes count as lines: the next row begins further down.
      {"\"1\r\n2\r3\n4\"\nx", {{1, 0, 10, {"1\r\n2\r3\n4@0-10"}}, {5, 11, 12, {"x@11-12"}}}, 0},
      {"\"\"\n", {{1, 0, 2, {"@0-2"}}}, 0},
      // A quote that never closes: the rest is one cell, and no row.
      {"a,b\nc,\"d\ne\n", {{1, 0, 3, {"a@0-1", "b@2-3"}}}, 2},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t open = 99;
    EXPECT_THAT(Split(c.text, &open), ::testing::ElementsAreArray(c.want)) << ::testing::PrintToString(c.text);
    EXPECT_EQ(open, c.openQuote) << ::testing::PrintToString(c.text);
  }
}

// The splitter reads rows as the check's reader does, whatever the text:
// the same rows on the same lines, the same cells, marks and empty cells,
// the same places, and the same quote that never closes.
TEST(SplitRows, AgreesWithTheCsvReaderOnRandomTexts) {
  std::mt19937 rng(30);
  const std::vector<std::string> bytes = {"a", "b", ",", ",", ",", "\"", "\"", "\n", "\r", "\r\n", "文", " "};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) text += bytes[rng() % bytes.size()];
    std::vector<CsvRow> want;
    std::vector<std::string> marks;
    CsvReader reader;
    reader.Start();
    const CsvReader::OnRow onRow = [&](const CsvRow& r) {
      want.push_back(r);
      marks.emplace_back(r.mark);
    };
    reader.Read(text.data(), text.size(), nullptr, 0, onRow);
    reader.Finish(nullptr, 0, onRow);
    std::vector<SplitRow> got;
    const std::uint64_t open = SplitRows(text, [&](const SplitRow& r) { got.push_back(r); });
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(open, reader.openQuote());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      const SplitRow& g = got[k];
      const CsvRow& w = want[k];
      EXPECT_EQ(g.line, w.line) << "row " << k;
      EXPECT_EQ(g.start, w.start) << "row " << k;
      EXPECT_EQ(g.end, w.end) << "row " << k;
      ASSERT_EQ(g.cells.size(), w.cells) << "row " << k;
      EXPECT_EQ(g.cells[0].value, marks[k]) << "row " << k;
      EXPECT_EQ(g.cells.size() < 3 || g.cells[2].value.empty(), w.emptyEn) << "row " << k;
      EXPECT_EQ(g.cells.size() < 4 || g.cells[3].value.empty(), w.emptyTc) << "row " << k;
    }
  }
}

TEST(CellText, QuotedExactlyWhenTheValueNeedsIt) {
  const struct {
    std::string value, want;
  } cases[] = {
      {"確定", "確定"},
      {"a b ", "a b "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"cr\r", "\"cr\r\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CellText(c.value), c.want) << c.value;
    // Read back as the last cell of a row, it is the value again, whole.
    const std::string row = "k,n,e," + CellText(c.value);
    std::vector<SplitRow> rows;
    SplitRows(row, [&](const SplitRow& r) { rows.push_back(r); });
    ASSERT_EQ(rows.size(), 1u) << c.value;
    ASSERT_EQ(rows[0].cells.size(), 4u) << c.value;
    EXPECT_EQ(rows[0].cells[3].value, c.value);
    EXPECT_EQ(rows[0].cells[3].end, row.size());
  }
}

// The sheet's rows as (line, mark, en, tc).
std::vector<std::string> Rows(const Sheet& s) {
  std::vector<std::string> out;
  for (const Sheet::Row& r : s.rows()) {
    out.push_back(std::to_string(r.line) + " " + std::string(r.mark) + "|" + std::string(r.en) + "|" +
                  std::string(r.tc));
  }
  return out;
}

TEST(Sheet, FindsItsColumnsByNameAndReadsItAsExcelSavesIt) {
  using ::testing::ElementsAre;
  const std::vector<std::string> want = {"2 k1|One|一", "3 k2|Two, \"2\"|二\r\n行", "5 k3||"};
  const std::string merged = "mark,name,en,tc\nk1,n,One,一\nk2,n,\"Two, \"\"2\"\"\",\"二\r\n行\"\nk3\n";
  const std::string excel = "\xEF\xBB\xBFmark,name,en,tc\r\nk1,n,One,一\r\nk2,n,\"Two, \"\"2\"\"\",\"二\r\n行\"\r\nk3\r\n";
  const std::u16string utf16 = u"mark,name,en,tc\r\nk1,n,One,一\r\nk2,n,\"Two, \"\"2\"\"\",\"二\r\n行\"\r\nk3\r\n";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"as merged", merged, want},
      {"CSV UTF-8", excel, want},
      {"UTF-16 LE", Utf16File(utf16, false), want},
      {"UTF-16 BE", Utf16File(utf16, true), want},
      // Columns moved, one added, the others gone: found by name.
      {"moved", "note,tc,mark,en\nx,一,k1,One\ny,\"二\r\n行\",k2,\"Two, \"\"2\"\"\"\n,,k3\n", want},
      // A row too short for a column has it empty.
      {"short rows", "mark,en,tc\nk1,One\nk2\n\n", {"2 k1|One|", "3 k2||"}},
  };
  for (const auto& c : cases) {
    Sheet s;
    ASSERT_TRUE(s.Read(c.bytes)) << c.what << ": " << s.problem();
    EXPECT_EQ(Rows(s), c.want) << c.what;
    EXPECT_EQ(s.openQuote(), 0u) << c.what;
  }
  Sheet open;
  ASSERT_TRUE(open.Read("mark,en,tc\nk1,e,t\nk2,e,\"t\nk3,e,t\n"));
  EXPECT_THAT(Rows(open), ElementsAre("2 k1|e|t"));
  EXPECT_EQ(open.openQuote(), 3u);
}

TEST(Sheet, RefusedWholeWithTheLineAndWhatToDo) {
  using ::testing::HasSubstr;
  const struct {
    const char* what;
    std::string bytes;
    std::uint64_t line;
    std::string says;
  } cases[] = {
      // Excel's plain "CSV" in Big5: where, and how to save it instead.
      {"Big5", "mark,name,en,tc\nk1,n,e,\xB5\xB2\n", 2, "not UTF-8 at byte offset 23: saved in a local code page? Save it as CSV UTF-8 (in Excel"},
      {"Big5 behind a mark", "\xEF\xBB\xBFmark,name,en,tc\r\nk1,n,e,t\r\n\r\nk2,n,e,\xB5\xB2", 4,
       "not UTF-8 at byte offset 39"},
      {"no tc", "mark,name,en\nk1,n,e\n", 1, "it has no tc; nothing was applied"},
      {"no columns at all", "k1,n,e,t\n", 1, "it has no mark, en, tc"},
      {"tc twice", "mark,en,tc,tc\nk1,e,t,u\n", 1, "names the column tc twice"},
      {"empty", "\r\n\r\n", 1, "no first row that names the columns"},
      // No text at all: the file as a whole, in the merge's own words.
      {"a workbook", std::string("PK\x03\x04\0\0", 6), 0, "not text: NUL byte at offset 4 (save it as CSV UTF-8)"},
      {"bad UTF-16", std::string("\xFF\xFEm\0a\0\x00\xD8", 8), 0, "not valid UTF-16"},
  };
  for (const auto& c : cases) {
    Sheet s;
    EXPECT_FALSE(s.Read(c.bytes)) << c.what;
    EXPECT_EQ(s.problemLine(), c.line) << c.what;
    EXPECT_THAT(s.problem(), HasSubstr(c.says)) << c.what;
    EXPECT_TRUE(s.rows().empty()) << c.what;
  }
}

}  // namespace
}  // namespace lexiweave
