#include "app/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/merge.h"
#include "tests/check_reference.h"
#include "tests/unit/fake_disk.h"
#include "tests/utf16_file.h"

namespace lexiweave {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeDisk;
using testing::kThroughRing;
using testing::RecordingConsole;
using testing::Utf16File;

// Every case runs with the tables of the first reading read by the driver
// itself, by workers, and through a loader.
class ApplyTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { NowDir = "/data/tables/"; }
  void TearDown() override { NowDir.clear(); }
  int Run(FakeDisk& d, const std::string& sheet, bool dryRun = false) {
    console.lines.clear();
    return Apply(d, "sheet.csv", sheet, dryRun, testing::WorkersFor(d, GetParam()));
  }
  std::vector<std::string> Lines() const { return console.Split(); }
  static std::vector<std::string> Writes(FakeDisk& d) {
    std::vector<std::string> writes;
    for (const std::string& call : d.calls()) {
      if (call.rfind("WriteFile", 0) == 0) writes.push_back(call);
    }
    return writes;
  }

  RecordingConsole console;
};

INSTANTIATE_TEST_SUITE_P(Workers, ApplyTest, ::testing::Values(0u, 1u, 3u, kThroughRing));

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

const std::u16string kUtf16Table = u"mark,name,en,tc\r\nk11,n,e,\r\n";

// A tree with a row for every reason a row is not applied, and three that
// are: a plain one, one whose tc needs quotes, one in a UTF-16 table.
void PutEveryCase(FakeDisk& d) {
  d.File("a", "1.csv", "mark,name,en,tc\nk1,n,One,\nk2,n,Two,二\nk3,n,e,t,,,\nk4,n,e\nk6,n,e,t");
  d.File("a", "2.csv", "k5,n,e,t\n");  // no header line, behind a table without a last line break
  d.File("b", "2.csv", "mark,name,en,tc\r\ndup,n,e,t\r\nk7,n,Seven,七\r\nk8,n,Eight,\r\nk9,n,e,\r\n");
  d.File("c", "gbk.csv", "mark,name,en,tc\nk10,n,e,\xD6\xD0\n");
  d.File("c", "quoted.csv", "\xEF\xBB\xBFmark,name,en,tc\r\ndup,n,e,t\r\nk12,n,\"e\",old\r\n");
  d.File("c", "utf16.csv", Utf16File(kUtf16Table, false));
}

const std::string kEveryCase =
    "mark,name,en,tc\r\n"
    "k1,n,One,一\r\n"
    "k2,n,Two,二\r\n"
    "k3,n,e,t3\r\n"
    "k4,n,e,t4\r\n"
    "dup,n,e,t\r\n"
    "k5,n,e,t5\r\n"
    "k6,n,e,t6\r\n"
    "k7,n,Seven (old),七\r\n"
    "k8,n,Eight,\"a,,,b\"\r\n"
    "k9,n,e,x\r\n"
    "k9,n,e,y\r\n"
    ",n,e,orphan\r\n"
    "nope,n,e,t\r\n"
    "k1b,n,e,\r\n"
    "k10,n,e,十\r\n"
    "k11,n,e,十一\r\n"
    "k12,n,e,\"a \"\"b\"\", c\nd\"\r\n";

TEST_P(ApplyTest, EachRowAppliedOrSaidWhyNotOnItsLine) {
  const std::string t = "the table row /data/tables/";
  const std::vector<std::string> said = {
      "sheet.csv:4: " + t + "a/1.csv:4 is one the merge changes (\",,,\" or the header text in it): the "
      "merged file showed another row\n",
      "sheet.csv:5: " + t + "a/1.csv:5 has 3 cells, not 4\n",
      "sheet.csv:6: mark `dup` is defined 2 times in the tables (/data/tables/b/2.csv:2, "
      "/data/tables/c/quoted.csv:2): which row is meant is unknown\n",
      "sheet.csv:7: " + t + "a/2.csv:1 is run on from what stands before it in the merged file: its "
      "table does not begin with the header line mark,name,en,tc\n",
      "sheet.csv:8: " + t + "a/1.csv:6 runs on into the next table's first row in the merged file: it "
      "ends its table without a line break, and the next table does not begin with the header line "
      "mark,name,en,tc\n",
      "sheet.csv:9: en changed since the sheet was made: " + t + "b/2.csv:3 has `Seven`, the sheet "
      "`Seven (old)`; the tc is of the old text\n",
      "sheet.csv:10: the tc `a,,,b` would be changed by the merge in " + t + "b/2.csv:4: it holds \",,,\" "
      "or the header text mark,name,en,tc, or makes one with the row\n",
      "sheet.csv:11: mark `k9` is given more than once in the sheet (also on line 12): which tc is meant "
      "is unknown\n",
      "sheet.csv:12: mark `k9` is given more than once in the sheet (also on line 11): which tc is meant "
      "is unknown\n",
      "sheet.csv:13: empty mark: no table row is meant\n",
      "sheet.csv:14: mark `nope` is in no table\n",
      "sheet.csv:16: /data/tables/c/gbk.csv is not UTF-8 at byte offset 24: saved in a local code page? "
      "The tc would not read in it; save it as CSV UTF-8 and apply again\n",
  };
  const std::string figures = "有 tc 的 16 行: 回填 3 行, 写入 3 个表, 已相同 1 行, 未回填 12 行; tc 为空 1 行, 异常 0 处\n";

  FakeDisk disk;
  PutEveryCase(disk);
  // A dry run says the same, and writes nothing.
  EXPECT_EQ(Run(disk, kEveryCase, true), 1);
  std::vector<std::string> want = {"可回填表: /data/tables/a/1.csv, 1 行\n",
                                   "可回填表: /data/tables/c/quoted.csv, 1 行\n",
                                   "可回填表: /data/tables/c/utf16.csv, 1 行\n"};
  want.insert(want.end(), said.begin(), said.end());
  want.push_back("回填结果: 试运行, 未写入任何文件: " +
                 ReplaceAll(ReplaceAll(figures, "回填 3", "可回填 3"), "写入 3", "将写入 3"));
  EXPECT_THAT(Lines(), ElementsAreArray(want));
  EXPECT_THAT(Writes(disk), IsEmpty());
  EXPECT_THAT(disk.written, IsEmpty());

  EXPECT_EQ(Run(disk, kEveryCase), 1);
  want = {"回填表: /data/tables/a/1.csv, 1 行\n", "回填表: /data/tables/c/quoted.csv, 1 行\n",
          "回填表: /data/tables/c/utf16.csv, 1 行\n"};
  want.insert(want.end(), said.begin(), said.end());
  want.push_back("回填结果: " + figures);
  EXPECT_THAT(Lines(), ElementsAreArray(want));
  // Only the tables that change are written, and in each only its tc cells.
  EXPECT_THAT(Writes(disk), ElementsAre("WriteFile ./a 1.csv", "WriteFile ./c quoted.csv", "WriteFile ./c utf16.csv"));
  EXPECT_EQ(disk.Text("a", "1.csv"), "mark,name,en,tc\nk1,n,One,一\nk2,n,Two,二\nk3,n,e,t,,,\nk4,n,e\nk6,n,e,t");
  EXPECT_EQ(disk.Text("c", "quoted.csv"),
            "\xEF\xBB\xBFmark,name,en,tc\r\ndup,n,e,t\r\nk12,n,\"e\",\"a \"\"b\"\", c\nd\"\r\n");
  EXPECT_EQ(disk.Text("c", "utf16.csv"), Utf16File(u"mark,name,en,tc\r\nk11,n,e,十一\r\n", false));

  // Again: everything that could be applied is the tables' now.
  EXPECT_EQ(Run(disk, kEveryCase), 1);
  EXPECT_EQ(Lines().back(),
            "回填结果: 有 tc 的 16 行: 回填 0 行, 写入 0 个表, 已相同 4 行, 未回填 12 行; tc 为空 1 行, 异常 0 处\n");
  EXPECT_EQ(Writes(disk).size(), 3u);
}

TEST_P(ApplyTest, EveryRowAppliedOrEqualIsExitStatusZero) {
  FakeDisk disk;
  disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,One,\nk2,n,Two,二\n");
  EXPECT_EQ(Run(disk, "mark,en,tc\nk1,One,一\nk2,Two,二\nk3,Three,\n"), 0);
  EXPECT_THAT(Lines(), ElementsAre("回填表: /data/tables/a/1.csv, 1 行\n",
                                   "回填结果: 有 tc 的 2 行: 回填 1 行, 写入 1 个表, 已相同 1 行, 未回填 0 行; tc "
                                   "为空 1 行, 异常 0 处\n"));
}

// A table that cannot be replaced keeps its bytes and says why; its rows
// are not applied, and the other tables are.
TEST_P(ApplyTest, TableThatCannotBeReplacedKeepsItsBytesAndTheOthersAreWritten) {
  for (const std::string op : {"open", "write", "flush", "rename"}) {
    SCOPED_TRACE(op);
    FakeDisk disk;
    disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,\nk2,n,e,\n");
    disk.File("b", "2.csv", "mark,name,en,tc\nk3,n,e,\n");
    disk.FailOutputOf("a/1.csv", op);
    EXPECT_EQ(Run(disk, "mark,en,tc\nk1,e,一\nk2,e,二\nk3,e,三\n"), 1);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("写文件异常: " + op + " /data/tables/./a/1.csv: "));
    EXPECT_EQ(lines[1], "回填表: /data/tables/b/2.csv, 1 行\n");
    EXPECT_EQ(lines[2], "sheet.csv:2: /data/tables/a/1.csv could not be replaced (above), and keeps its old bytes\n");
    EXPECT_EQ(lines[3], "sheet.csv:3: /data/tables/a/1.csv could not be replaced (above), and keeps its old bytes\n");
    EXPECT_EQ(lines[4], "回填结果: 有 tc 的 3 行: 回填 1 行, 写入 1 个表, 已相同 0 行, 未回填 2 行; tc 为空 0 行, 异常 1 处\n");
    EXPECT_EQ(disk.Text("a", "1.csv"), "mark,name,en,tc\nk1,n,e,\nk2,n,e,\n");
    EXPECT_EQ(disk.Text("b", "2.csv"), "mark,name,en,tc\nk3,n,e,三\n");
  }
}

// The marks of the whole walk were taken from the first reading: a table
// that is not what it was then is not written.
TEST_P(ApplyTest, TableChangedSinceTheFirstReadingIsNotWritten) {
  const struct {
    const char* what;
    std::string now;
  } cases[] = {
      {"a row added", "mark,name,en,tc\nk1,n,e,\nk1,n,e,again\n"},
      {"a byte changed elsewhere", "mark,name,en,tc\nk1,n,e,\nk2,n,f,\n"},
      {"saved with a byte-order mark", "\xEF\xBB\xBFmark,name,en,tc\nk1,n,e,\nk2,n,e,\n"},
      {"saved as UTF-16", Utf16File(u"mark,name,en,tc\nk1,n,e,\nk2,n,e,\n", false)},
      {"no text now", std::string("mark,name,en,tc\nk1,n,e,\n\0", 25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisk disk;
    disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,\nk2,n,e,\n");
    disk.ChangesAfterOpen("a", "1.csv", c.now);
    EXPECT_EQ(Run(disk, "mark,en,tc\nk1,e,一\n"), 1);
    EXPECT_THAT(Lines(), ElementsAre("sheet.csv:2: /data/tables/a/1.csv changed since this run first read "
                                     "it; apply again\n",
                                     HasSubstr("未回填 1 行")));
    EXPECT_THAT(Writes(disk), IsEmpty());
  }
}

TEST_P(ApplyTest, TableGoneSinceTheFirstReadingIsSaid) {
  FakeDisk disk;
  disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,\n");
  disk.File("a", "2.csv", "mark,name,en,tc\nk2,n,e,\n");
  disk.GoneAfterOpen("a", "1.csv");
  EXPECT_EQ(Run(disk, "mark,en,tc\nk1,e,一\nk2,e,二\n"), 1);
  EXPECT_THAT(Lines(), ElementsAre("读文件异常: open /data/tables/./a/1.csv: No such file or directory\n",
                                   "回填表: /data/tables/a/2.csv, 1 行\n",
                                   "sheet.csv:2: /data/tables/a/1.csv could not be read again (above)\n",
                                   HasSubstr("回填 1 行, 写入 1 个表, 已相同 0 行, 未回填 1 行; tc 为空 0 行, 异常 1 处")));
}

// What the merge cannot read defines nothing, and says so in the merge's
// words; what it can read is applied all the same.
TEST_P(ApplyTest, TablesAndFoldersThatCannotBeReadAreSaidAndTheRestApplied) {
  FakeDisk disk;
  disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,\n");
  disk.Unreadable("a", "held.csv");
  disk.File("a", "book.xlsx", std::string("PK\x03\x04\0\0\0\0\0\0", 10));
  disk.File("b", "2.csv", "mark,name,en,tc\nk2,n,e,\n");
  disk.Unlistable("b");
  EXPECT_EQ(Run(disk, "mark,en,tc\nk1,e,一\nk2,e,二\n"), 1);
  EXPECT_THAT(Lines(), ElementsAre("读文件异常: read /data/tables/./a/book.xlsx: not text: NUL byte at offset 4 "
                                   "(save it as CSV UTF-8)\n",
                                   "读文件异常: open /data/tables/./a/held.csv: Permission denied\n",
                                   "读文件异常: list /data/tables/./b: Permission denied\n",
                                   "回填表: /data/tables/a/1.csv, 1 行\n", "sheet.csv:3: mark `k2` is in no table\n",
                                   HasSubstr("回填 1 行, 写入 1 个表, 已相同 0 行, 未回填 1 行; tc 为空 0 行, 异常 3 处")));

  FakeDisk none;
  none.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,\n");
  none.Unlistable("");
  EXPECT_EQ(Run(none, "mark,en,tc\nk1,e,一\n"), 1);
  EXPECT_THAT(Lines(), ElementsAre("读文件异常: list /data/tables/./: Permission denied\n",
                                   HasSubstr("回填 0 行, 写入 0 个表, 已相同 0 行, 未回填 1 行; tc 为空 0 行, 异常 1 处")));
  EXPECT_THAT(Writes(none), IsEmpty());
}

// A sheet refused whole is refused before any table is read.
TEST_P(ApplyTest, SheetRefusedWholeReadsNoTable) {
  const struct {
    std::string sheet;
    std::string line;
  } cases[] = {
      {"mark,en,tc\nk1,e,\xB5\xB2\n", "sheet.csv:2: not UTF-8 at byte offset 16: saved in a local code page? Save it as "
                                      "CSV UTF-8 (in Excel: File > Save As > \"CSV UTF-8 (Comma delimited)\") and "
                                      "apply it again; nothing was applied\n"},
      {"k1,e,t\n", "sheet.csv:1: the first row must name the columns mark, en and tc (as the merged file's "
                   "mark,name,en,tc does), and it has no mark, en, tc; nothing was applied\n"},
      {std::string("PK\x03\x04\0", 5), "读文件异常: read sheet.csv: not text: NUL byte at offset 4 (save it as CSV UTF-8)\n"},
  };
  for (const auto& c : cases) {
    FakeDisk disk;
    disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,\n");
    EXPECT_EQ(Run(disk, c.sheet), 1);
    EXPECT_THAT(Lines(), ElementsAre(c.line));
    EXPECT_THAT(disk.calls(), IsEmpty());
  }
}

// Read again in the driver alone, however the first reading went: once.
TEST(ApplyBound, TableLongerThanWhatIsRewrittenIsSaid) {
  NowDir = "/data/tables/";
  RecordingConsole console;
  FakeDisk disk;
  std::string big = "mark,name,en,tc\nk1,n,e,\n";
  const std::string row = "filler,name,text,文本\n";
  while (big.size() <= kMaxRewritten) big += row;
  disk.File("a", "big.csv", big);
  EXPECT_EQ(Apply(disk, "sheet.csv", "mark,en,tc\nk1,e,一\n", false, 0), 1);
  EXPECT_THAT(console.Split(), ElementsAre("sheet.csv:2: /data/tables/a/big.csv is longer than 64 MiB, more than "
                                           "is rewritten\n",
                                           HasSubstr("未回填 1 行")));
  for (const std::string& call : disk.calls()) EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("WriteFile")));
  NowDir.clear();
}

// --- The model ---------------------------------------------------------------------

// UTF-8 to UTF-16, the plain way.
std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    unsigned cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = cp * 64 + (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

// Where the fourth cell of a row of four begins.
std::size_t FourthCell(const std::string& row) {
  std::size_t i = 0;
  for (int cell = 0; cell < 3; ++cell) {
    if (row[i] == '"') {
      for (++i; !(row[i] == '"' && row[i + 1] != '"'); i += row[i] == '"' ? 2 : 1) {
      }
      ++i;
    }
    while (row[i] != ',') ++i;
    ++i;
  }
  return i;
}

class RandomTree {
 public:
  explicit RandomTree(std::uint32_t seed) : rng_(seed) {}
  std::size_t Pick(std::size_t n) { return rng_() % n; }
  bool Chance(unsigned inPercent) { return rng_() % 100 < inPercent; }

  std::string Mark() { return Chance(3) ? "" : "m" + std::to_string(Pick(90)); }
  std::string Value() {
    static const char* const kValues[] = {"",      "x",     "文本",         "a,b",    "say \"hi\"", "two\nlines",
                                          "c\r\nd", "  ",   "\xF0\x9F\x98\x80", "e",  "t",          "mark"};
    return kValues[Pick(std::size(kValues))];
  }
  // A cell as an editor may write it: quoted when it must be, now and then
  // when it need not.
  std::string Cell(const std::string& v) {
    const bool must = v.find_first_of(",\"\r\n") != std::string::npos;
    if (!must && !Chance(15)) return v;
    std::string out = "\"";
    for (const char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
  // A table's text: rows of four cells mostly, some of other counts, some
  // the merge changes; its header line mostly; CR LF or LF.
  std::string Text() {
    const std::string br = Chance(50) ? "\r\n" : "\n";
    std::string text = Chance(85) ? "mark,name,en,tc" + br : "";
    const std::size_t rows = Pick(8);
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<std::string> cells = {Mark(), Value(), Value(), Value()};
      if (Chance(8)) cells.pop_back();
      if (Chance(5)) cells.push_back(Value());
      std::string row;
      for (std::size_t c = 0; c < cells.size(); ++c) row.append(c ? "," : "").append(Cell(cells[c]));
      if (Chance(6)) row.insert(Pick(row.size() + 1), Chance(50) ? ",,," : "mark,name,en,tc");
      text += row;
      if (r + 1 < rows || Chance(80)) text += br;
      if (Chance(5)) text += br;
    }
    return text;
  }
  // The table's bytes: as it is, behind a byte-order mark, in UTF-16, in a
  // local code page, no text at all, or too short to be merged.
  std::string File(const std::string& text) {
    const std::size_t kind = Pick(100);
    if (kind < 10) return "\xEF\xBB\xBF" + text;
    if (kind < 20) return Utf16File(ToUtf16(text), kind < 14);
    if (kind < 23) return text + ",\xD6\xD0\n";
    if (kind < 25) return text + std::string(1, '\0');
    if (kind < 28) return text.substr(0, 8);
    return text;
  }

 private:
  std::mt19937 rng_;
};

// A row of the returned sheet, as the model means it.
struct SheetRow {
  std::string mark, en, tc;
};

// What --apply must make of a walk and a sheet, worked out the plain way:
// each table decoded and read whole by the tests' reference reading, the
// merged file's line layout from the cleaned texts, and every row's tc cell
// put in by position.
struct Model {
  std::map<std::string, std::string> after;  // "folder/name": the tables that change
  std::size_t given = 0, applied = 0, equal = 0, emptyTc = 0, tables = 0, failures = 0;
  std::map<std::string, std::string> tcOf;  // the applied marks

  Model(const std::vector<std::pair<std::string, std::string>>& walk, const std::vector<SheetRow>& sheet) {
    struct Def {
      std::size_t table;
      reference::Row row;
      bool joined = false;
    };
    std::vector<reference::Decoded> decoded(walk.size());
    std::map<std::string, std::vector<Def>> defs;
    bool open = true;  // the merged file so far ends without a line break
    std::optional<std::pair<std::string, std::size_t>> openRow;
    for (std::size_t t = 0; t < walk.size(); ++t) {
      const std::string& raw = walk[t].second;
      if (raw.size() <= 8) continue;
      decoded[t] = reference::Decode(raw);
      if (decoded[t].error) {
        ++failures;
        continue;
      }
      const reference::Reading r = reference::Read(decoded[t].text);
      const std::string& c = r.cleaned.text;
      std::vector<std::pair<std::string, std::size_t>> here;
      for (std::size_t k = 0; k < r.rows.size(); ++k) {
        const std::string& mark = r.rows[k].cells[0];
        defs[mark].push_back({t, r.rows[k]});
        here.emplace_back(mark, defs[mark].size() - 1);
      }
      if (c.empty()) continue;
      const auto isBreak = [](char b) { return b == '\n' || b == '\r'; };
      if (open && !isBreak(c.front())) {
        if (!here.empty() && r.rows[0].start == 0) defs[here[0].first][here[0].second].joined = true;
        if (openRow) defs[openRow->first][openRow->second].joined = true;
      }
      open = !isBreak(c.back());
      openRow.reset();
      if (open && r.openQuote == 0 && !here.empty()) openRow = here.back();
    }
    std::map<std::string, std::size_t> given;
    for (const SheetRow& s : sheet) ++given[s.mark];
    // The tables that change: where their rows' tc cells go, and what they become.
    std::map<std::size_t, std::map<std::size_t, std::pair<std::size_t, std::string>>> edits;
    for (const SheetRow& s : sheet) {
      if (s.tc.empty()) {
        ++emptyTc;
        continue;
      }
      ++this->given;
      if (s.mark.empty() || given[s.mark] != 1 || defs[s.mark].size() != 1) continue;
      const Def& d = defs[s.mark][0];
      const reference::Row& row = d.row;
      const reference::Decoded& dec = decoded[d.table];
      if (d.joined || row.before != row.after || row.cells.size() != 4 || row.cells[2] != s.en) continue;
      if (!dec.converted && reference::FirstNotUtf8(dec.text) != std::string::npos) continue;
      if (row.cells[3] == s.tc) {
        ++equal;
        continue;
      }
      std::string cell = s.tc;
      if (cell.find_first_of(",\"\r\n") != std::string::npos) cell = "\"" + ReplaceAll(cell, "\"", "\"\"") + "\"";
      const std::string changed = row.before.substr(0, FourthCell(row.before)) + cell;
      if (reference::Clean(changed).text != changed) continue;
      edits[d.table][row.start] = {row.before.size(), changed};
      ++applied;
      tcOf[s.mark] = s.tc;
    }
    for (const auto& [t, rows] : edits) {
      const std::string& raw = walk[t].second;
      std::string edited = decoded[t].text;
      for (auto e = rows.rbegin(); e != rows.rend(); ++e) edited.replace(e->first, e->second.first, e->second.second);
      std::string bytes;
      if (decoded[t].converted) {
        bytes = Utf16File(ToUtf16(edited), raw[0] == '\xFE');
      } else {
        bytes = raw.substr(0, decoded[t].mark) + edited;
      }
      after[walk[t].first] = bytes;
    }
    tables = after.size();
  }

};

// Random trees and random returned sheets against the model: every table's
// bytes, which tables are written, the figures; and a merge afterwards
// carries the sheet's tc for every mark applied.
TEST_P(ApplyTest, RandomTreesAndSheetsComeOutAsTheModelSays) {
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomTree random(seed);
    FakeDisk disk;
    std::vector<std::pair<std::string, std::string>> walk;
    std::vector<reference::Row> rows;  // every row of the tree, to take a sheet's en from
    for (int folder = 0; folder < 3; ++folder) {
      for (int file = 0; file < 5; ++file) {
        const std::string f = "f" + std::to_string(folder), name = "t" + std::to_string(file) + ".csv";
        const std::string text = random.Text();
        const std::string raw = random.File(text);
        disk.File(f, name, raw);
        walk.emplace_back(f + "/" + name, raw);
        for (const reference::Row& r : reference::Read(text).rows) rows.push_back(r);
      }
    }
    // The sheet: rows of the tree mostly, their en now and then stale, a
    // mark given twice or in no table, a tc empty or the table's own; its
    // columns in any order, one added; saved as the merge wrote it, as
    // Excel saves it, or in UTF-16.
    std::vector<SheetRow> sheet;
    for (std::size_t n = random.Pick(30); n > 0; --n) {
      SheetRow s;
      if (!rows.empty() && !random.Chance(10)) {
        const reference::Row& r = rows[random.Pick(rows.size())];
        s.mark = r.cells[0];
        s.en = r.cells.size() > 2 && !random.Chance(10) ? r.cells[2] : random.Value();
        s.tc = r.cells.size() > 3 && random.Chance(10) ? r.cells[3] : random.Value();
      } else {
        s = {random.Mark(), random.Value(), random.Value()};
      }
      sheet.push_back(s);
    }
    std::vector<std::string> columns = {"mark", "name", "en", "tc", "note"};
    std::shuffle(columns.begin(), columns.end(), std::mt19937(seed));
    const std::string br = random.Chance(50) ? "\r\n" : "\n";
    std::string text;
    for (std::size_t c = 0; c < columns.size(); ++c) text.append(c ? "," : "").append(columns[c]);
    for (const SheetRow& s : sheet) {
      text += br;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::string& v = columns[c] == "mark" ? s.mark : columns[c] == "en" ? s.en : columns[c] == "tc" ? s.tc : "n";
        text.append(c ? "," : "").append(random.Cell(v));
      }
    }
    const std::size_t form = random.Pick(3);
    const std::string bytes = form == 0 ? text : form == 1 ? "\xEF\xBB\xBF" + text : Utf16File(ToUtf16(text), false);

    const Model model(walk, sheet);
    const int status = Run(disk, bytes);
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    const std::size_t notApplied = model.given - model.applied - model.equal;
    EXPECT_EQ(lines.back(), "回填结果: 有 tc 的 " + std::to_string(model.given) + " 行: 回填 " +
                                std::to_string(model.applied) + " 行, 写入 " + std::to_string(model.tables) +
                                " 个表, 已相同 " + std::to_string(model.equal) + " 行, 未回填 " +
                                std::to_string(notApplied) + " 行; tc 为空 " + std::to_string(model.emptyTc) +
                                " 行, 异常 " + std::to_string(model.failures) + " 处\n");
    EXPECT_EQ(status, notApplied != 0 || model.failures != 0 ? 1 : 0);
    std::set<std::string> written;
    for (const auto& [key, text] : disk.written) written.insert(key);
    std::set<std::string> want;
    for (const auto& [key, text] : model.after) want.insert(key);
    EXPECT_EQ(written, want);
    for (const auto& [key, raw] : walk) {
      const std::size_t slash = key.find('/');
      const auto changed = model.after.find(key);
      EXPECT_TRUE(disk.Text(key.substr(0, slash), key.substr(slash + 1)) ==
                  (changed == model.after.end() ? raw : changed->second))
          << key << ": " << ::testing::PrintToString(disk.Text(key.substr(0, slash), key.substr(slash + 1)));
    }

    // The merge after it: each mark applied has the sheet's tc there.
    console.lines.clear();
    lexiweave::main(disk, testing::WorkersFor(disk, GetParam()));
    const reference::Reading merged = reference::Read(disk.written.at("lexiweave.csv"));
    for (const auto& applied : model.tcOf) {
      const std::string& mark = applied.first;
      const std::string& tc = applied.second;
      const auto row = std::find_if(merged.rows.begin(), merged.rows.end(),
                                    [&](const reference::Row& r) { return r.cells[0] == mark; });
      if (row == merged.rows.end()) {
        // Only a quote that an earlier table left open hides it, in a cell
        // that runs to the end of the merged file.
        EXPECT_NE(merged.openQuote, 0u) << mark;
        continue;
      }
      ASSERT_EQ(row->cells.size(), 4u) << mark;
      EXPECT_EQ(row->cells[3], tc) << mark;
    }
  }
}

}  // namespace
}  // namespace lexiweave
