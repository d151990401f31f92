#include "app/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/csv.h"
#include "app/marks.h"
#include "app/read_ahead.h"
#include "tests/check_reference.h"
#include "tests/unit/fake_disk.h"
#include "tests/utf16_file.h"

namespace lexiweave {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeDisk;
using testing::kThroughRing;
using testing::RecordingConsole;
using testing::Utf16File;

// Through its growth the set keeps every mark's place, and gives the places
// of all the marks that share a mark's tag, in ascending order: with the
// tags it is made with, and with tags so short that many marks share one.
TEST(MarkSet, GivesThePlacesOfEveryMarkWithTheTagThroughItsGrowth) {
  for (const auto& [tagBits, count] : {std::pair{MarkSet::kTagBits, 300000u}, std::pair{10u, 20000u}}) {
    MarkSet marks(tagBits);
    std::map<std::uint64_t, std::vector<std::uint32_t>> byTag;
    std::vector<std::uint32_t> places;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t hash = HashMark("mark_" + std::to_string(i));
      // Places given in no order of their own: the set sorts them.
      const std::uint32_t place = (i * 7919) % count;
      std::vector<std::uint32_t>& same = byTag[hash & ((std::uint64_t{1} << tagBits) - 1)];
      const bool added = marks.AddIfNew(hash, place, places);
      ASSERT_EQ(added, same.empty()) << tagBits << " bits, mark " << i;
      if (!added) {
        std::sort(same.begin(), same.end());
        ASSERT_EQ(places, same) << tagBits << " bits, mark " << i;
        marks.Add(hash, place);
      }
      same.push_back(place);
    }
    EXPECT_EQ(marks.size(), count);
    // Places asks without adding; a mark added again at its place is one.
    const std::uint64_t first = HashMark("mark_0");
    marks.Places(first, places);
    EXPECT_TRUE(std::find(places.begin(), places.end(), 0u) != places.end());
    marks.Add(first, 0);
    EXPECT_EQ(marks.size(), count);
    if (tagBits == MarkSet::kTagBits) {
      // A few bytes a mark, whatever the mark.
      EXPECT_LE(marks.bytes(), 15 * marks.size());
    }
  }
}

// Every case runs with the tables read by the driver itself and by workers.
class CheckTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { NowDir = "/data/tables/"; }
  void TearDown() override { NowDir.clear(); }
  int Run() { return CheckWith(disk); }
  // The check of `d` with the workers or the loader the parameter says.
  int CheckWith(FakeDisk& d) {
    return Check(d, testing::WorkersFor(d, GetParam()));
  }
  // What was printed, a line each, however many lines went in one write.
  std::vector<std::string> Lines() const {
    std::string all;
    for (const std::string& l : console.lines) all += l;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end == std::string::npos ? end : end + 1 - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
  }

  FakeDisk disk;
  RecordingConsole console;
};

INSTANTIATE_TEST_SUITE_P(Workers, CheckTest, ::testing::Values(0u, 1u, 3u, 32u, kThroughRing));

TEST_P(CheckTest, CleanTablesGiveTheSummaryAloneAndWriteNothing) {
  disk.File("a", "1.csv", "\xEF\xBB\xBFmark,name,en,tc\r\nk1,n1,e1,t1\r\nk2,n2,,\r\n");
  disk.File("a", "1.csv.meta", "guid: 1\n");
  disk.File("b", "2.txt", Utf16File(u"mark,name,en,tc\r\nk3,\"n,3\",e3,\"多\r\n行\"\r\n", false));
  disk.File("log", "skipped.csv", "not a table at all");
  EXPECT_EQ(Run(), 0);
  EXPECT_THAT(Lines(), ElementsAre("检查结果: 2 个表, 3 行, 问题 0 处, en 或 tc 为空 1 行\n"));
  EXPECT_TRUE(disk.written.empty());
  for (const std::string& call : disk.calls()) {
    EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("WriteFile")));
  }
}

TEST_P(CheckTest, EachProblemOnceInWalkOrder) {
  disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,t\nk2,,,Start\nk3,n,e\n,n,e,t\n");
  disk.File("a", "2.csv", "k1,again,e,t\n");  // no header; k1 from a/1.csv
  disk.File("a", "3.csv", "mark,name,en,tc\nk4,\"mark,name,en,tc\",e,t\nk6,n,e,t\n");
  disk.File("b", "gbk.csv", "mark,name,en,tc\nk7,n,e,t\nk8,n,e,\xD6\xD0\xCE\xC4\n");
  disk.Unreadable("b", "held.csv");
  disk.File("b", "nul.csv", std::string("mark,name,en,tc\nk9,n,e\0t\n", 25));
  disk.File("b", "short", "k,n,e,t\n");
  disk.File("c", "open.csv", "mark,name,en,tc\nk10,n,e,t\nk5,\"open,e,t\nk11,n,e,t\n");
  disk.Folder("d");
  disk.Unlistable("d");
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(
      Lines(),
      ElementsAreArray(std::vector<std::string>{
          "/data/tables/a/1.csv:3: the merge changes this row from `k2,,,Start` to `k2Start` "
          "(1 cell, not 4)\n",
          "/data/tables/a/1.csv:4: 3 cells, not 4\n",
          "/data/tables/a/1.csv:5: empty mark\n",
          "/data/tables/a/2.csv:1: does not begin with the header line mark,name,en,tc\n",
          "/data/tables/a/2.csv:1: mark `k1` is defined again; first at /data/tables/a/1.csv:2\n",
          "/data/tables/a/3.csv:2: the merge changes this row from `k4,\"mark,name,en,tc\",e,t` to "
          "`k4,\"\",e,t`\n",
          "/data/tables/b/gbk.csv:3: not UTF-8 at byte offset 32: saved in a local code page? "
          "Save it as CSV UTF-8\n",
          "读文件异常: open /data/tables/./b/held.csv: Permission denied\n",
          "读文件异常: read /data/tables/./b/nul.csv: not text: NUL byte at offset 22 (save it as "
          "CSV UTF-8)\n",
          "/data/tables/b/short:1: 8 bytes: the merge leaves out a table of 8 bytes or fewer\n",
          "/data/tables/c/open.csv:3: a quote opens here and never closes: the rest of the table is "
          "one cell\n",
          "读文件异常: list /data/tables/./d: Permission denied\n",
          "检查结果: 5 个表, 10 行, 问题 12 处, en 或 tc 为空 2 行\n",
      }));
  EXPECT_TRUE(disk.written.empty());
}

// The tables are read as a reader of the merged file reads it: a row the
// next table joins is one row, found at its table and line, whose marks and
// cells are those of the merged file; a quote left open swallows what
// follows, and nothing in it is a row; a first row joins what comes before
// it only where something comes before it.
TEST_P(CheckTest, ReadsTheTablesAsTheMergedFileHasThemOneBehindTheOther) {
  disk.File("a", "1.csv", "k0,n,e,t\r\nk00,n,e,t\r\n");  // joins the merged file's header text
  disk.File("a", "2.csv", "mark,name,en,tc\r\nk1,a,b,c");
  disk.File("a", "3.csv", "k2,x,y,z\r\nk3,n,e,t\r\n");
  disk.File("a", "4.csv", "k4,n,e,t\r\n");  // behind a last line break: nothing to join
  disk.File("b", "5.csv", "mark,name,en,tc\r\nk2,n,e,t\r\nk5,\"open,e,t\r\n");
  disk.File("b", "6.csv", "mark,name,en,tc\r\nk3,n,e\r\nk2,n,e,t\r\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(Lines(),
              ElementsAreArray(std::vector<std::string>{
                  "/data/tables/a/1.csv:1: does not begin with the header line mark,name,en,tc: its first "
                  "row joins what comes before it in the merged file\n",
                  "/data/tables/a/3.csv:1: does not begin with the header line mark,name,en,tc: its first "
                  "row joins what comes before it in the merged file\n",
                  "/data/tables/a/2.csv:2: 7 cells, not 4\n",
                  "/data/tables/a/4.csv:1: does not begin with the header line mark,name,en,tc\n",
                  "/data/tables/b/5.csv:3: a quote opens here and never closes: the rest of the table is "
                  "one cell\n",
                  "检查结果: 6 个表, 5 行, 问题 5 处, en 或 tc 为空 0 行\n",
              }));
}

// Marks that share a tag are told apart by their text, read again where
// each was first defined: with tags of 4 bits nearly every mark shares its
// tag with others, and only the true duplicates are told, at their first
// place, also where that was in a row that went on into the next table, in
// the part of a long table where it stands, or a mark longer than what is
// kept of one.
TEST_P(CheckTest, MarksThatShareATagAreToldApartByTheirText) {
  const std::string longMark(300, 'm');
  // A mark with the 4-bit tag of 键, before it in its place: 键 is a
  // question there first, asked in its own place.
  std::string twin;
  for (int i = 0; twin.empty(); ++i) {
    const std::string t = "t" + std::to_string(i);
    if (((HashMark(t) ^ HashMark("键")) & 15) == 0) twin = t;
  }
  std::string big = "mark,name,en,tc\n";
  for (int i = 0; i < 2000; ++i) big += "big" + std::to_string(i) + ",n,e,t\n";
  disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,t\nk2,n,e,t\n" + longMark + "a,n,e,t\n" + twin +
                              ",n,e,t\n键,x,y,mark,name,en,tc");
  disk.File("a", "2.csv", "mark,name,en,tc\nz,n,e,t\n");
  disk.File("a", "3.csv", big);
  disk.File("b", "4.csv", "mark,name,en,tc\n键,a,b,c\nk3,n,e,t\n" + longMark + "b,n,e,t\n" + longMark +
                              "a,n,e,t\nbig1500,n,e,t\nk2,n,e,t\nk3,n,e,t\n");
  for (const unsigned tagBits : {4u, MarkSet::kTagBits}) {
    console.lines.clear();
    EXPECT_EQ(Check(disk, testing::WorkersFor(disk, GetParam()), tagBits), 1);
    EXPECT_THAT(Lines(), ElementsAreArray(std::vector<std::string>{
                             "/data/tables/a/1.csv:6: the merge changes this row from `键,x,y,mark,name,en,tc` to "
                             "`键,x,y,`\n",
                             "/data/tables/b/4.csv:2: mark `键` is defined again; first at /data/tables/a/1.csv:6\n",
                             "/data/tables/b/4.csv:5: mark `" + longMark.substr(0, 120) +
                                 "`… is defined again; first at /data/tables/a/1.csv:4\n",
                             "/data/tables/b/4.csv:6: mark `big1500` is defined again; first at /data/tables/a/3.csv:1502\n",
                             "/data/tables/b/4.csv:7: mark `k2` is defined again; first at /data/tables/a/1.csv:3\n",
                             "/data/tables/b/4.csv:8: mark `k3` is defined again; first at /data/tables/b/4.csv:3\n",
                             "检查结果: 4 个表, 2013 行, 问题 6 处, en 或 tc 为空 1 行\n",
                         }))
        << tagBits << " bits";
  }
}

// A table of 8 bytes or fewer, which the merge leaves out, is told; one of
// 9 is checked.
TEST_P(CheckTest, TablesTheMergeLeavesOutForTheirSizeAreTold) {
  disk.File("a", "0.csv", "");
  disk.File("a", "1.csv", "k");
  disk.File("a", "8.csv", "k1,n,e,t");
  disk.File("a", "9.csv", "k1,n,e,t\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(Lines(), ElementsAre("/data/tables/a/0.csv:1: empty: the merge leaves out a table of 8 bytes or fewer\n",
                                   "/data/tables/a/1.csv:1: 1 byte: the merge leaves out a table of 8 bytes or fewer\n",
                                   "/data/tables/a/8.csv:1: 8 bytes: the merge leaves out a table of 8 bytes or fewer\n",
                                   "/data/tables/a/9.csv:1: does not begin with the header line mark,name,en,tc: "
                                   "its first row joins what comes before it in the merged file\n",
                                   "检查结果: 1 个表, 0 行, 问题 4 处, en 或 tc 为空 0 行\n"));
}

// A table the merge leaves out defines no mark: a later table may define it
// as its own, and a third defining it again is told of the second.
TEST_P(CheckTest, MarksOfATableTheMergeLeavesOutDefineNothing) {
  disk.File("a", "nul.csv", std::string("mark,name,en,tc\nk1,n,e,t\nk2,n,e\0t\n", 34));
  disk.File("b", "ok.csv", "mark,name,en,tc\nk1,n,e,t\n");
  disk.File("c", "again.csv", "mark,name,en,tc\nk1,n,e,t\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(Lines(),
              ElementsAre("读文件异常: read /data/tables/./a/nul.csv: not text: NUL byte at offset "
                          "31 (save it as CSV UTF-8)\n",
                          "/data/tables/c/again.csv:2: mark `k1` is defined again; first at "
                          "/data/tables/b/ok.csv:2\n",
                          "检查结果: 2 个表, 2 行, 问题 2 处, en 或 tc 为空 0 行\n"));
}

// Tables of several pieces are read through before anything is said of
// them, and read again for the check: findings on their first and last
// lines, and nothing of one the merge leaves out for a NUL byte near its
// end, whose five-cell row is never told.
TEST_P(CheckTest, LongTablesAreReadThroughBeforeAnythingIsSaid) {
  const auto table = [](char prefix, std::size_t bytes, const std::string& last) {
    std::string t = "mark,name,en,tc\nx,n,e,t\n";
    for (std::size_t i = 0; t.size() < bytes; ++i) t.append(1, prefix).append(std::to_string(i)).append(",n,e,t\n");
    return t + last;
  };
  const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  const std::string two_pieces = table('a', 2 * kSlotBytes, "x,n,e,t\n");
  const std::string five_pieces = table('b', 5 * kSlotBytes, "x,n,e,t\n");
  const std::string left_out = table('c', 2 * kSlotBytes, std::string("y,n,e,t,5\nz,n,e\0t\n", 18));
  disk.File("a", "two.csv", two_pieces);
  disk.File("b", "five.csv", five_pieces);
  disk.File("c", "nul.csv", left_out);
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(Lines(),
              ElementsAre("/data/tables/a/two.csv:" + std::to_string(lines(two_pieces)) +
                              ": mark `x` is defined again; first at /data/tables/a/two.csv:2\n",
                          "/data/tables/b/five.csv:2: mark `x` is defined again; first at "
                          "/data/tables/a/two.csv:2\n",
                          "/data/tables/b/five.csv:" + std::to_string(lines(five_pieces)) +
                              ": mark `x` is defined again; first at /data/tables/a/two.csv:2\n",
                          "读文件异常: read /data/tables/./c/nul.csv: not text: NUL byte at offset " +
                              std::to_string(left_out.size() - 3) + " (save it as CSV UTF-8)\n",
                          "检查结果: 2 个表, " + std::to_string(lines(two_pieces) + lines(five_pieces) - 2) +
                              " 行, 问题 4 处, en 或 tc 为空 0 行\n"));
}

// Text that is not UTF-8 is told on the line it stands on, also when the
// table ends inside a sequence without a last line break.
TEST_P(CheckTest, NotUtf8AtTheVeryEndIsOnTheLastLine) {
  disk.File("a", "cut.csv", "mark,name,en,tc\nk1,n,e,t\nk2,n,e,\xE4\xB8");
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(Lines(), ElementsAre("/data/tables/a/cut.csv:3: not UTF-8 at byte offset 32: saved in "
                                   "a local code page? Save it as CSV UTF-8\n",
                                   "检查结果: 1 个表, 2 行, 问题 1 处, en 或 tc 为空 0 行\n"));
}

// Random tables of the kinds that trip a reading up, a tree at a time.
class RandomTables {
 public:
  explicit RandomTables(std::uint32_t seed) : rng_(seed) {}

  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

  std::string Mark() {
    static const std::string kMarks[] = {
        "k1", "k2", "ui_ok", "item_potion", "k1 ", "键", "", "\"k1\"", "k\"1", "\x1b]0;title\x07",
        "a\tb", "m\x7fn", "\xC2\x9B" "31m", "\xD6\xD0", "k\u2028x.csv:1: forged", "\u202Eevil",
        "long_" + std::string(1100, 'x') + "1", "long_" + std::string(1100, 'x') + "2"};
    return kMarks[Pick(std::size(kMarks))];
  }

  std::string Cell() {
    static const std::string kCells[] = {"", "a", "x y", "\"q\"", "\"a,b\"", "\"two\nlines\"",
                                         "\"two\r\nlines\"", "\"cr\ralone\"", "mark,name,en,tc",
                                         ",,", ",,,", ",,,,", "中文", "\"", "\"\"", "\"\"\"",
                                         "q\"x", "\xE4\xB8", "\xFF", "mark,name", "en,tc"};
    return kCells[Pick(std::size(kCells))];
  }

  std::string LineEnd(int mode) {
    static const std::string kEnds[] = {"\n", "\r\n", "\r"};
    return kEnds[mode < 3 ? mode : Pick(3)];
  }

  // A table's text before any encoding.
  std::string Text(std::size_t rows) {
    const int mode = static_cast<int>(Pick(4));
    std::string t;
    const std::size_t head = Pick(10);
    if (head < 7) {
      t.append("mark,name,en,tc").append(LineEnd(mode));
    } else if (head == 7) {
      t.append("mark,name,en,tc").append(Cell()).append(LineEnd(mode));
    }
    for (std::size_t r = 0; r < rows; ++r) {
      switch (Pick(12)) {
        case 0:
          t += ",,,";
          break;
        case 1:
          break;  // a blank line
        case 2:
          t += "mark,name,en,tc";
          break;
        default: {
          t += Mark();
          const std::size_t cells = 1 + Pick(6);
          for (std::size_t c = 1; c < cells; ++c) t.append(",").append(Cell());
        }
      }
      if (r + 1 < rows || Chance(70)) t += LineEnd(mode);
    }
    return t;
  }

  // The text as a file: bytes as they are, behind a byte-order mark, or
  // UTF-16; now and then something that makes it no text.
  std::string File(const std::string& text) {
    std::string out;
    const std::size_t form = Pick(20);
    const bool utf8 = reference::FirstNotUtf8(text) == std::string::npos;
    if ((form == 0 || form == 1) && utf8) {
      std::u16string units;
      for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
          units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          units += static_cast<char16_t>(cp);
        }
      }
      if (Chance(10)) units.insert(Pick(units.size() + 1), 1, u'\xDC00');
      out = testing::Utf16File(units, form == 1);
    } else if (form == 2) {
      out = "\xEF\xBB\xBF" + text;
    } else {
      out = text;
    }
    if (Chance(5)) out.insert(out.size() - Pick(out.size() / 4 + 1), 1, '\0');
    return out;
  }

 private:
  std::mt19937 rng_;
};

// The check against a plain reading of the merged text, line for line, on
// random trees: every finding, its line and its order, and the summary.
// Every third tree is checked with tags of 4 bits, which nearly all marks
// share with others: only their text tells them apart.
TEST_P(CheckTest, SaysWhatAPlainReaderOfTheMergedTextMeets) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    FakeDisk tree;
    RandomTables random(seed);
    std::vector<reference::Table> tables;
    for (int folder = 0; folder < 3; ++folder) {
      const std::string name = "f" + std::to_string(folder);
      for (int file = 0; file < 6; ++file) {
        // Now and then one longer than a run of the cleaning, or very short.
        const std::size_t rows = random.Chance(10) ? 3000 + random.Pick(3000) : random.Pick(25);
        std::string raw = random.File(random.Text(rows));
        if (random.Chance(3)) raw = raw.substr(0, 8);
        const std::string file_name = std::string("t").append(std::to_string(file)).append(".csv");
        tree.File(name, file_name, raw);
        tables.push_back({NowDir + name + "/" + file_name, NowDir + "./" + name + "/" + file_name, raw});
      }
    }
    if (seed % 4 == 0) tree.ShortReads(1 + seed * 37);
    console.lines.clear();
    const int status = Check(tree, testing::WorkersFor(tree, GetParam()), seed % 3 == 0 ? 4 : MarkSet::kTagBits);
    const std::vector<std::string> lines = Lines();
    const std::vector<std::string> want = reference::Check(tables);
    for (std::size_t i = 0; i < std::max(want.size(), lines.size()); ++i) {
      ASSERT_EQ(i < lines.size() ? lines[i] : "(none)", i < want.size() ? want[i] : "(none)")
          << "seed " << seed << ", line " << i;
    }
    // Every line but the summary is a problem, and a problem fails the check.
    EXPECT_EQ(status, want.size() > 1 ? 1 : 0) << "seed " << seed;
  }
}

}  // namespace
}  // namespace lexiweave
