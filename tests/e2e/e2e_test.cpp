// Runs the built program on fixture trees: console bytes, output bytes and
// exit status. The same suite runs the native binary and the .exe under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "tests/e2e/tree.h"
#include "tests/utf16_file.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using lexiweave::testing::Utf16File;

const std::string kBom = "\xEF\xBB\xBF";

class E2E : public TreeTest {
 protected:
  // The first argument that makes the working directory the base directory.
  static std::string PlainArg0() { return g_program.wine() ? "lexiweave.exe" : "lexiweave"; }
  Result RunHere(int stdoutFd = -1) { return RunTool(tree.root(), PlainArg0(), stdoutFd); }
};

TEST_F(E2E, MergesATreeByteForByte) {
  tree.Put("lexiweave.csv", "an older output, longer than the new one will be ......................"
                            "................................................................");
  tree.Put("base.csv", "mark,name,en,tc\nROOT,,,\n");
  tree.Put("a/1.csv", "mark,name,en,tc\r\nk1,n1,e1,t1\r\nk2,,,\r\n");
  tree.Put("a/2.csv", "mark,name,en,tc\nk3,,,,t3\n");
  tree.Put("a/2.csv.meta", "guid: 0123456789abcdef\n");
  tree.Put("a/short.csv", "k,n,e,t\n");
  tree.Put("a/nested/deep.csv", "mark,name,en,tc\nDEEP,,,\n");
  tree.Put("B/x.csv", kBom + "mark,name,en,tc\nk4,n4,e4,t4");
  tree.Put("Log/L.csv", "mark,name,en,tc\nLOG,,,,,\n");
  tree.Put("log/l.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put("vv/v.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put(".git/g.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put("a/.hidden.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put("表格/中文.csv", "mark,name,en,tc\n键,名,英,繁\n");

  const Result run = RunHere();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine(tree.root()) +
                         "读取表: " + Shown("B/x.csv") + "\n"
                         "读取表: " + Shown("Log/L.csv") + "\n"
                         "读取表: " + Shown("a/1.csv") + "\n"
                         "读取表: " + Shown("a/2.csv") + "\n"
                         "读取表异常: " + Shown("a/short.csv") + "\n"
                         "读取表: " + Shown("表格/中文.csv") + "\n");
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk4,n4,e4,t4"
                                           "\nLOG,,\n"
                                           "\r\nk1,n1,e1,t1\r\nk2\r\n"
                                           "\nk3,t3\n"
                                           "\n键,名,英,繁\n");
  // Nothing but the output is left behind in the base directory.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tree.root())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
}


// Tables as Excel saves them: "CSV UTF-8" begins with a byte-order mark,
// "Unicode text" is UTF-16, and a workbook may sit beside its export. Each
// case is a tree of its own, and its output is written out in full here.
TEST_F(E2E, TablesAsExcelSavesThem) {
  using namespace std::string_literals;
  // The program reads a table 4 MiB at a time: the big cases put what they
  // test across that boundary, and into the third piece.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::string rows8, big8;
  std::u16string rows16, big16;
  while (big8.size() < 3 * kPiece) big8 += "k,name,text,文本\n";
  // Up to where a surrogate pair's lead unit ends the first piece, behind
  // the two bytes of the mark.
  while (2 + 2 * (rows16.size() + 10) <= kPiece - 2) {
    rows16 += u"k,n,e,文本\r\n";
    rows8 += "k,n,e,文本\r\n";
  }
  while (2 + 2 * rows16.size() < kPiece - 2) {
    rows16 += u"x";
    rows8 += "x";
  }
  std::string thirdNul = big8;
  thirdNul[2 * kPiece + 5] = '\0';
  std::string firstNul = big8;
  firstNul[17] = '\0';
  // A real zip file, as every .xlsx workbook is: it holds a table.
  const std::string zip =
      "PK\x03\x04\x14\0\0\0\0\0\0\0\x21\x58\xED\x81\xEA\xB0\x10\0\0\0\x10\0\0\0\x05\0\0\0"
      "a.csvmark,name,en,tc\nPK\x01\x02\x14\x03\x14\0\0\0\0\0\0\0\x21\x58\xED\x81\xEA\xB0\x10\0\0"
      "\0\x10\0\0\0\x05\0\0\0\0\0\0\0\0\0\0\0\x80\x01\0\0\0\0a.csvPK\x05\x06\0\0\0\0\x01\0\x01\0"
      "\x33\0\0\0\x33\0\0\0\0\0"s;
  ASSERT_EQ(zip.size(), 124u);

  // One table in CJK, with CR LF, the header and comma runs, saved three ways.
  const std::u16string table16 = u"mark,name,en,tc\r\n键,名,\U0001F600,繁\r\nk,,,v\r\n,,,,x\r\n";
  const std::string table8 = "mark,name,en,tc\r\n键,名,\xF0\x9F\x98\x80,繁\r\nk,,,v\r\n,,,,x\r\n";
  const std::string merged8 = "mark,name,en,tc\r\n键,名,\xF0\x9F\x98\x80,繁\r\nkv\r\n,x\r\n";

  enum Line { kMerged, kShort, kNoText };
  struct Table {
    std::string rel, bytes;
    Line line = kMerged;
    std::string reason = "";
  };
  const auto noText = [](const std::string& what, std::size_t at) {
    return what + " at offset " + std::to_string(at) + " (save it as CSV UTF-8)";
  };
  const struct {
    const char* name;
    std::vector<Table> tables;
    std::string output;
  } cases[] = {
      {"marks on the first, a middle and the last table",
       {{"a/1.csv", kBom + "mark,name,en,tc\r\nk1,n1,e1,t1\r\n"},
        {"a/2.csv", kBom + "mark,name,en,tc\r\nk2,," + kBom + ",t2\r\n"},
        {"b/3.csv", kBom + "mark,name,en,tc\r\nk3,,,t3"}},
       "mark,name,en,tc\r\nk1,n1,e1,t1\r\n\r\nk2,," + kBom + ",t2\r\n\r\nk3t3"},
      {"a mark alone, a mark and 6 bytes, a mark and 5",
       {{"t/a.csv", kBom, kShort}, {"t/b.csv", kBom + "k,,,t\n"}, {"t/c.csv", kBom + "k,,,t", kShort}},
       "mark,name,en,tckt\n"},
      {"saved as UTF-8", {{"t/a.csv", kBom + table8}}, merged8},
      {"saved as UTF-16 LE", {{"t/a.txt", Utf16File(table16, false)}}, merged8},
      {"saved as UTF-16 BE", {{"t/a.txt", Utf16File(table16, true)}}, merged8},
      {"a surrogate pair cut by the first piece's end",
       {{"t/a.txt", Utf16File(rows16 + u"\U0001F600,,,\r\n" + rows16, false)}},
       "mark,name,en,tc" + rows8 + "\xF0\x9F\x98\x80\r\n" + rows8},
      {"a lone surrogate",
       {{"t/a.csv", "mark,name,en,tc\nk1\n"}, {"t/b.txt", Utf16File(u"k,n,e,\xDC01\r\n", false), kNoText,
         noText("not valid UTF-16: lone surrogate", 14)}, {"t/c.csv", "mark,name,en,tc\nk3\n"}},
       "mark,name,en,tc\nk1\n\nk3\n"},
      {"UTF-16 with an odd byte count",
       {{"t/b.txt", Utf16File(u"k,n,e,t\r\n", true) + "x", kNoText,
         noText("not valid UTF-16: odd number of bytes, the last", 20)}},
       "mark,name,en,tc"},
      {"a NUL byte in the first piece",
       {{"t/a.csv", "mark,name,en,tc\nk1\n"}, {"t/b.csv", firstNul, kNoText,
         noText("not text: NUL byte", 17)}, {"t/c.csv", "mark,name,en,tc\nk3\n"}},
       "mark,name,en,tc\nk1\n\nk3\n"},
      {"a NUL byte in the third piece",
       {{"t/a.csv", "mark,name,en,tc\nk1\n"}, {"t/b.csv", thirdNul, kNoText,
         noText("not text: NUL byte", 2 * kPiece + 5)}, {"t/c.csv", "mark,name,en,tc\nk3\n"}},
       "mark,name,en,tc\nk1\n\nk3\n"},
      {"a workbook beside its export",
       {{"t/book.csv", kBom + "mark,name,en,tc\r\nk1,,,t1\r\n"}, {"t/book.xlsx", zip, kNoText,
         noText("not text: NUL byte", 5)}},
       "mark,name,en,tc\r\nk1t1\r\n"},
      {"UTF-16 without its mark",
       {{"t/a.txt", Utf16File(u"mark,name,en,tc\r\nk,n,e,t\r\n", false).substr(2), kNoText,
         noText("not text: NUL byte", 1)}},
       "mark,name,en,tc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree here;
    std::string lines = StartLine(here.root());
    int status = 0;
    for (const Table& t : c.tables) {
      here.Put(t.rel, t.bytes);
      const std::string shown = ShownDir(here.root()) + t.rel;
      if (t.line == kNoText) {
        lines += "读文件异常: read " + ShownDir(here.root()) + "./" + t.rel + ": " + t.reason + "\n";
        status = 1;
      }
      lines += (t.line == kMerged ? "读取表: " : "读取表异常: ") + shown + "\n";
    }
    const Result run = RunTool(here.root(), PlainArg0());
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, lines);
    // Long outputs compare without printing megabytes.
    const std::string got = here.Get("lexiweave.csv");
    EXPECT_TRUE(got == c.output) << got.substr(0, 300);
    if (HasFailure()) here.Keep();
  }
}

TEST_F(E2E, NothingToMergeWritesTheBareHeader) {
  tree.Put("log/a.csv", "mark,name,en,tc\nx,y,z,w\n");
  tree.Put("empty/.keep", "");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine(tree.root()));
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc");
}

TEST_F(E2E, HelpAndVersionTouchNothing) {
  const std::string version = LEXIWEAVE_VERSION;
  tree.Put("a/1.csv", "mark,name,en,tc\nk1,n1,e1,t1\n");
  tree.Put("b/2.csv", "mark,name,en,tc\nk2,n2,e2,t2\n");
  fs::create_directories(tree.root() / "sub");
  std::vector<std::vector<std::string>> asks = {{"--help"}, {"-h"}};
  // The word as the command line splitter gives it, quoted or not.
  if (g_program.wine()) asks.insert(asks.end(), {{"/?"}, {"\"--help\""}});
  asks.push_back({"--version"});
  const std::vector<std::string> before = Entries(tree.root());
  for (const auto& args : asks) {
    // From a program path with "/" too, whose folder a merge would take.
    for (const std::string& arg0 : {PlainArg0(), "sub/" + PlainArg0()}) {
      const Result run = RunWithArguments(tree.root(), arg0, args);
      const std::string what = arg0 + " " + args[0];
      EXPECT_EQ(run.status, 0) << what;
      if (args[0] == "--version") {
        EXPECT_EQ(run.out, "lexiweave " + version + "\n") << what;
      } else {
        EXPECT_THAT(run.out, StartsWith("lexiweave " + version + ": ")) << what;
        EXPECT_THAT(run.out, HasSubstr("Any other argument is ignored.")) << what;
        EXPECT_THAT(run.out, Not(HasSubstr("项目路径: "))) << what;  // no start line
      }
      EXPECT_EQ(Entries(tree.root()), before) << what;
      EXPECT_THAT(Entries(tree.root() / "sub"), IsEmpty()) << what;
    }
  }
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    files[rel] = e.is_regular_file() ? ReadAll(e.path()) : "(folder)";
  }
  return files;
}

// A tree with each problem the check finds once, among clean tables (the
// quote left open swallows the tables behind it up to a quote); then the
// same tree mended. Either way it changes no file.
TEST_F(E2E, CheckFindsEachProblemOnceAndWritesNothing) {
  using namespace std::string_literals;
  const std::string zip = "PK\x03\x04\x14\0\0\0\0\0\0\0\x21\x58\xED\x81\xEA\xB0\x10\0\0\0\x10\0\0\0"s;
  tree.Put("lexiweave.csv", "an older output");
  tree.Put("a/1.csv", "mark,name,en,tc\r\nk1,n1,e1,t1\r\nk2,,,Start\r\nk3,n3,e3\r\n,n4,e4,t4\r\n");
  tree.Put("a/2.csv", kBom + "mark,name,en,tc\nk5,n5,e5,t5\nk1,again,e,t\n");
  tree.Put("b/3.csv", "k6,n6,e6,t6\n");
  tree.Put("b/4.csv", "mark,name,en,tc\nk7,\"open,e7,t7\nk8,n8,e8,t8\n");
  tree.Put("b/5.csv", "mark,name,en,tc\nk9,n9,e9,\xC1\x63\xC5\xE9\n");  // Big5
  tree.Put("c/6.txt", Utf16File(u"mark,name,en,tc\r\nk10,n,e,\"多\r\n行\"\r\nk11,n,e,t\r\n", false));
  tree.Put("c/book.xlsx", zip);
  tree.Put("log/notes.txt", "not a table, never read");
  tree.Put("z/clean.csv", "mark,name,en,tc\nk12,n,e,t\n");
  const auto before = Snapshot(tree.root());

  Result run = RunWithArguments(tree.root(), PlainArg0(), {"--check"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            StartLine(tree.root()) +
                Shown("a/1.csv") + ":3: the merge changes this row from `k2,,,Start` to `k2Start` (1 cell, not 4)\n" +
                Shown("a/1.csv") + ":4: 3 cells, not 4\n" +
                Shown("a/1.csv") + ":5: empty mark\n" +
                Shown("a/2.csv") + ":3: mark `k1` is defined again; first at " + Shown("a/1.csv") + ":2\n" +
                Shown("b/3.csv") + ":1: does not begin with the header line mark,name,en,tc\n" +
                Shown("b/4.csv") + ":2: a quote opens here and never closes: the rest of the table is one cell\n" +
                Shown("b/5.csv") + ":2: not UTF-8 at byte offset 25: saved in a local code page? Save it as CSV UTF-8\n" +
                // The quote swallows b/5.csv and closes in c/6.txt, where its row ends.
                Shown("b/4.csv") + ":2: 2 cells, not 4\n" +
                Shown("c/6.txt") + ":3: 1 cell, not 4\n" +
                "读文件异常: read " + Shown("./c/book.xlsx") + ": not text: NUL byte at offset 5 (save it as CSV UTF-8)\n" +
                "检查结果: 7 个表, 11 行, 问题 10 处, en 或 tc 为空 4 行\n");
  EXPECT_EQ(Snapshot(tree.root()), before);

  // Mended: every problem gone, the workbook kept where no walk reads it.
  tree.Put("a/1.csv", "mark,name,en,tc\r\nk1,n1,e1,t1\r\nk2,n2,e2,Start\r\nk3,n3,e3,t3\r\nk4,n4,e4,t4\r\n");
  tree.Put("a/2.csv", kBom + "mark,name,en,tc\nk5,n5,e5,t5\nk1b,again,e,t\n");
  tree.Put("b/3.csv", "mark,name,en,tc\nk6,n6,e6,t6\n");
  tree.Put("b/4.csv", "mark,name,en,tc\nk7,\"closed,\",e7,t7\nk8,n8,e8,t8\n");
  tree.Put("b/5.csv", "mark,name,en,tc\nk9,n9,e9,繁體\n");
  fs::rename(tree.root() / "c/book.xlsx", tree.root() / "log/book.xlsx");
  const auto mended = Snapshot(tree.root());
  run = RunWithArguments(tree.root(), PlainArg0(), {"--check"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            StartLine(tree.root()) + "检查结果: 7 个表, 13 行, 问题 0 处, en 或 tc 为空 0 行\n");
  EXPECT_EQ(Snapshot(tree.root()), mended);
}

// What the check says is what a CSV reader meets in the merged file: rows
// as the cleaned text has them, a CR alone ending a row, a line the merge
// empties defining nothing; and each finding stays on its own line, however
// a table's marks are spelt.
TEST_F(E2E, CheckReadsTheMergedTextAndKeepsEachFindingOnItsLine) {
  const std::string forged = Shown("ui/x.csv") + ":1: fine";
  tree.Put("ui/empty.csv", "mark,name,en,tc\nk1,,,Start,x,y\n,,,\nmark,name,en,tc\n");
  tree.Put("ui/forged.csv", "mark,name,en,tc\n\"k\n" + forged + "\",n,e,t\n\"k\n" + forged +
                                "\",n2,e,t\n\x1b]0;pwned\x07,n,e,t\n\x1b]0;pwned\x07,m,e,t\n");
  tree.Put("ui/mac.csv", "mark,name,en,tc\rk1,n1,e1,t1\r,,,\rk2,,,x\rk1,n,e,t\r");
  tree.Put("ui/moved.csv", "mark,name,en,tc\nk,v,,,\"\nz,w,en,tc\"\nz,Z,en,tc\nk,K,en,tc\n");
  const Result run = RunWithArguments(tree.root(), PlainArg0(), {"--check"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            StartLine(tree.root()) +
                Shown("ui/empty.csv") + ":2: the merge changes this row from `k1,,,Start,x,y` to "
                                        "`k1Start,x,y` (3 cells, not 4)\n" +
                Shown("ui/forged.csv") + ":4: mark `k\\n" + forged + "` is defined again; first at " +
                Shown("ui/forged.csv") + ":2\n" +
                Shown("ui/forged.csv") + ":7: mark `\\x1b]0;pwned\\x07` is defined again; first at " +
                Shown("ui/forged.csv") + ":6\n" +
                Shown("ui/mac.csv") + ":4: the merge changes this row from `k2,,,x` to `k2x` (1 cell, not 4)\n" +
                Shown("ui/mac.csv") + ":5: mark `k1` is defined again; first at " + Shown("ui/mac.csv") + ":2\n" +
                Shown("ui/moved.csv") + ":2: the merge changes this row from `k,v,,,\"` to `k,v\"` (2 cells, "
                                        "not 4)\n" +
                Shown("ui/moved.csv") + ":4: mark `z` is defined again; first at " + Shown("ui/moved.csv") + ":3\n" +
                Shown("ui/moved.csv") + ":5: mark `k` is defined again; first at " + Shown("ui/moved.csv") + ":2\n" +
                "检查结果: 4 个表, 12 行, 问题 8 处, en 或 tc 为空 3 行\n");
}

// The run's own console file, met as a table, is read as it was when the
// run began: the lines the run adds are not read again, which would add
// more, without end. An earlier table gives many lines, so that some are
// surely written before the console's file is read.
TEST_F(E2E, CheckNeverReadsItsOwnOutputWhileWritingIt) {
  constexpr int kRows = 20000;
  std::string rows = "mark,name,en,tc\n";
  std::string lines;
  for (int i = 1; i <= kRows; ++i) {
    rows.append("k").append(std::to_string(i)).append("\n");
    lines.append(Shown("a/1.csv")).append(":").append(std::to_string(i + 1)).append(": 1 cell, not 4\n");
  }
  tree.Put("a/1.csv", rows);
  const std::string before = "old line one\nold line two\nold line three\n";
  tree.Put("ui/check.log", before);
  const int log = ::open((tree.root() / "ui/check.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_NE(log, -1);
  // Far above what the run takes, far below what a run that reads its own
  // lines would write in the time.
  const Result run = RunWithArguments(tree.root(), PlainArg0(), {"--check"}, log, 60);
  ::close(log);
  EXPECT_EQ(run.status, 1);
  const std::string table = Shown("ui/check.log");
  const std::string after = tree.Get("ui/check.log");
  EXPECT_TRUE(after ==
              before + StartLine(tree.root()) + lines +
                  table + ":1: does not begin with the header line mark,name,en,tc\n" +
                  table + ":1: 1 cell, not 4\n" + table + ":2: 1 cell, not 4\n" + table +
                  ":3: 1 cell, not 4\n" + "检查结果: 2 个表, " + std::to_string(kRows + 3) + " 行, 问题 " +
                  std::to_string(kRows + 4) + " 处, en 或 tc 为空 " + std::to_string(kRows + 3) + " 行\n")
      << after.substr(0, 2000);
  // Whatever happened, the fixture holds no runaway file.
  fs::resize_file(tree.root() / "ui/check.log", 0);
}

TEST_F(E2E, HelpAndVersionThatReachNobodyFail) {
  for (const std::string ask : {"--help", "--version"}) {
    for (const bool closed : {true, false}) {
      SCOPED_TRACE(ask + (closed ? ", standard output closed" : ", standard output /dev/full"));
      const int out = closed ? kClosedStdout : ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_NE(out, -1);
      const Result run = RunWithArguments(tree.root(), PlainArg0(), {ask}, out);
      if (out >= 0) ::close(out);
      EXPECT_EQ(run.status, 1);
    }
  }
}

TEST_F(E2E, OtherArgumentsAreIgnoredAndTheRunMerges) {
  tree.Put("a/1.csv", "mark,name,en,tc\nk1,,,\n");
  // Help or the version only as the one argument: any other command line is
  // a merge, as it always was.
  std::vector<std::vector<std::string>> lines = {
      {"--help", "x"}, {"x", "--version"}, {"--HELP"}, {"-help"}, {"--verbose"}, {"-v"}, {""}};
  if (!g_program.wine()) lines.push_back({"/?"});  // a Windows word only
  for (const auto& args : lines) {
    fs::remove(tree.root() / "lexiweave.csv");
    const std::string what = ::testing::PrintToString(args);
    const Result run = RunWithArguments(tree.root(), PlainArg0(), args);
    EXPECT_EQ(run.status, 0) << what;
    EXPECT_EQ(run.out, StartLine(tree.root()) + "读取表: " + Shown("a/1.csv") + "\n") << what;
    EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk1\n") << what;
  }
}

TEST_F(E2E, BaseDirectoryComesFromTheSlashPartOfTheFirstArgument) {
  fs::create_directories(tree.root() / "sub");
  fs::create_directories(tree.root() / "My Tools");
  const fs::path root = tree.root();
  const fs::path sub = root / "sub";
  struct Case {
    std::string arg0;
    fs::path base;
  };
  std::vector<Case> cases;
  if (g_program.wine()) {
    // Under Wine the text is the whole command line, as a caller passes it.
    std::string slashRoot = WinePath(root);
    for (char& c : slashRoot) {
      if (c == '\\') c = '/';
    }
    cases = {
        {"lexiweave.exe", root},
        {WinePath(sub / "lexiweave.exe"), root},  // backslashes only: working directory
        {".\\lexiweave.exe", root},
        {"./lexiweave.exe", root},
        {"sub/lexiweave.exe", sub},
        {"sub/../lexiweave.exe", root},
        {slashRoot + "//sub/./lexiweave.exe", sub},
        {"\"" + slashRoot + "/My Tools/lexiweave.exe\" more args", root / "My Tools"},
        {"  \t sub/lexiweave.exe", sub},
        {"\"\" sub/lexiweave.exe", root},
        {" \t ", root},  // no argument at all
        {"", root},      // empty: the program's own path, with backslashes
    };
  } else {
    cases = {
        {"lexiweave", root},
        {"./lexiweave", root},
        {"sub/lexiweave", sub},
        {"sub/../lexiweave", root},
        {"sub//./x/../lexiweave", sub},
        {(sub / "lexiweave").string(), sub},
        {(root / "My Tools/lexiweave").string(), root / "My Tools"},
        {"", root},
    };
  }
  for (const Case& c : cases) {
    for (const fs::path& dir : {root, sub, root / "My Tools"}) fs::remove(dir / "lexiweave.csv");
    const Result run = RunTool(root, c.arg0);
    EXPECT_EQ(run.status, 0) << c.arg0;
    EXPECT_EQ(run.out, StartLine(c.base)) << c.arg0;
    EXPECT_TRUE(fs::exists(c.base / "lexiweave.csv")) << c.arg0;
  }
}

TEST_F(E2E, LongPathsWorkLikeShortOnes) {
  // Folder and file names long enough that every full path passes 248 bytes,
  // in the table folder and in the base directory itself.
  const std::string deep(200, 'c');
  const std::string file = std::string(60, 'd') + ".csv";
  tree.Put(deep + "/" + file, "mark,name,en,tc\nlong,,,path\n");
  tree.Put(deep + "/" + std::string(60, 'e') + ".meta", "skipped");
  const fs::path base = tree.root() / std::string(120, 'f') / std::string(120, 'g');
  tree.Put(base.lexically_relative(tree.root()).string() + "/t/x.csv", "mark,name,en,tc\nin base\n");

  Result run = RunHere();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine(tree.root()) + "读取表: " + Shown(deep + "/" + file) + "\n");
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nlongpath\n");

  std::string arg0 = (base / (g_program.wine() ? "lexiweave.exe" : "lexiweave")).string();
  if (g_program.wine()) arg0 = "Z:" + arg0;
  run = RunTool(tree.root(), arg0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine(base) + "读取表: " + ShownDir(base) + "t/x.csv\n");
  EXPECT_EQ(tree.Get(base.lexically_relative(tree.root()).string() + "/lexiweave.csv"),
            "mark,name,en,tc\nin base\n");
}

TEST_F(E2E, OutputThatIsADirectoryFailsTheRunAndStaysADirectory) {
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  fs::create_directories(tree.root() / "lexiweave.csv");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n" +
                         "写文件异常: open " + Shown("/lexiweave.csv") + ": is a directory\n");
  EXPECT_TRUE(fs::is_directory(tree.root() / "lexiweave.csv"));
}

TEST_F(E2E, MissingBaseFolderIsReportedAndNotCreated) {
  // The base directory vanishes between start-up and the walk: simulated
  // by a first argument that names a folder that does not exist.
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  const std::string arg0 = g_program.wine() ? "gone/lexiweave.exe" : "gone/lexiweave";
  const Result run = RunTool(tree.root(), arg0);
  EXPECT_EQ(run.status, 1);
  const std::string base = ShownDir(tree.root() / "gone");
  EXPECT_THAT(run.out,
              StartsWith(StartLine(tree.root() / "gone") + "读文件异常: list " + base + "./: "));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(tree.root() / "gone"));
}

TEST_F(E2E, StandardOutputClosedOrFullLosesLinesNotTheMerge) {
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  tree.Put("t/b.csv", "short");
  const char* ways[] = {"pipe without reader", "pipe into head -c 1", "/dev/full", "closed"};
  for (const std::string way : ways) {
    SCOPED_TRACE(way);
    fs::remove(tree.root() / "lexiweave.csv");
    int fds[2] = {-1, -1};
    pid_t head = -1;
    int out = -1;
    if (way == "/dev/full") {
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (way == "closed") {
      out = kClosedStdout;
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      if (way == "pipe without reader") {
        ::close(fds[0]);  // every write fails
      } else {
        head = ::fork();
        if (head == 0) {
          ::dup2(fds[0], STDIN_FILENO);
          const int devnull = ::open("/dev/null", O_WRONLY);
          ::dup2(devnull, STDOUT_FILENO);
          ::execlp("head", "head", "-c", "1", static_cast<char*>(nullptr));
          _exit(127);
        }
        ::close(fds[0]);
      }
      out = fds[1];
    }
    ASSERT_NE(out, -1);
    const Result run = RunHere(out);
    if (out >= 0) ::close(out);
    if (head > 0) ::waitpid(head, nullptr, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk,n,e,t\n");
  }
}

TEST_F(E2E, TableThatIsTheRunsOwnConsoleIsReadInItsTurn) {
  // As with `lexiweave > b/console.log`: the console's own file is a table
  // of the walk, and holds, when its turn comes, the line of every table
  // before it, as when the tables are read one at a time.
  std::string lines = StartLine(tree.root());
  std::string merged = "mark,name,en,tc";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(1000 + i);
    tree.Put("a/t" + n + ".csv", "mark,name,en,tc\nrow" + n + ",,,\n");
    lines.append("读取表: ").append(Shown("a/t" + n + ".csv")).append("\n");
    merged.append("\nrow").append(n).append("\n");
  }
  const fs::path log = tree.root() / "b/console.log";
  fs::create_directories(log.parent_path());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const Result run = RunHere(fd);
    ::close(fd);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadAll(log), lines + "读取表: " + Shown("b/console.log") + "\n");
    const std::string got = tree.Get("lexiweave.csv");
    EXPECT_TRUE(got == merged + lines)
        << "the console file was read with " << std::count(got.begin(), got.end(), '\n') - 400
        << " of its " << 201 << " lines";
  }
}

TEST_F(E2E, NativeUnreadableTableGivesTwoLinesAndTheWalkGoesOn) {
  if (g_program.wine()) GTEST_SKIP() << "Wine follows or hides dangling links; see the held-file case";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  fs::create_symlink("nowhere.csv", tree.root() / "t/b.csv");
  fs::create_directories(tree.root() / "t/real-dir");
  fs::create_directory_symlink("real-dir", tree.root() / "t/c-link");
  tree.Put("t/d.csv", "mark,name,en,tc\nk2,n,e,t\n");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n" +
                         "读文件异常: open " + Shown("./t/b.csv") + ": No such file or directory\n" +
                         "读取表异常: " + Shown("t/b.csv") + "\n" +
                         "读文件异常: read " + Shown("./t/c-link") + ": Is a directory\n" +
                         "读取表异常: " + Shown("t/c-link") + "\n" +
                         "读取表: " + Shown("t/d.csv") + "\n");
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk1,n,e,t\n\nk2,n,e,t\n");
}

TEST_F(E2E, NativeDeletedWorkingDirectoryTouchesNothing) {
  if (g_program.wine()) GTEST_SKIP() << "Wine cannot start in a deleted folder";
  const fs::path gone = tree.root() / "gone";
  fs::create_directories(gone);
  // The child deletes its own working directory, then runs the program.
  const std::string script = "rmdir \"$PWD\" && exec -a lexiweave \"$0\"";
  const Result run = RunProcess({"bash", "-c", script, g_program.exe}, gone);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith("项目路径异常: resolve .: "));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

// --- Faults: one line each, an exit status that says so, and an output that
// is wholly the old one or wholly the new one ---------------------------------

TEST_F(E2E, OutputThatMayNotBeWrittenStaysAsItWas) {
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  tree.Put("lexiweave.csv", "old output");
  using fs::perms;
  const perms dirAll = perms::all;
  // Without write rights for the owner too: the program may run as the owner.
  const perms dirReadOnly = perms::owner_read | perms::owner_exec | perms::group_read |
                            perms::group_exec | perms::others_read | perms::others_exec;
  const perms fileReadOnly = perms::owner_read | perms::group_read | perms::others_read;
  // Each names its cause: the file, or the folder that cannot take the new
  // file that replaces it. Wine words the system's reason its own way.
  const std::string folderCause =
      "(no new file may be made in the folder, and the output is replaced by a new file)\n";
  const struct {
    const char* what;
    perms folder, file;
    std::string line, reason;
  } cases[] = {
      {"read-only file", dirAll, fileReadOnly, "\n写文件异常: open " + Shown("/lexiweave.csv") + ": ",
       g_program.wine() ? "" : "Permission denied\n"},
      {"folder not writable", dirReadOnly, perms::all, "\n写文件异常: open " + Shown() + ": ",
       g_program.wine() ? folderCause : "Permission denied " + folderCause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(tree.root(), c.folder);
    fs::permissions(tree.root() / "lexiweave.csv", c.file);
    std::string skip;
    const std::optional<Result> run = RunUnprivileged(tree.root(), skip);
    if (!run) GTEST_SKIP() << skip;
    EXPECT_EQ(run->status, 1);
    EXPECT_THAT(run->out, HasSubstr(c.line));
    EXPECT_THAT(run->out, ::testing::EndsWith(c.reason));
    EXPECT_EQ(tree.Get("lexiweave.csv"), "old output");
    EXPECT_THAT(Entries(tree.root()), ElementsAre("lexiweave.csv", "t"));
  }
}

TEST_F(E2E, TableWithoutPermissionGivesTwoLinesAndTheWalkGoesOn) {
  fs::permissions(tree.root(), fs::perms::all);
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  tree.Put("t/b.csv", "mark,name,en,tc\nsecret\n");
  tree.Put("t/c.csv", "mark,name,en,tc\nk2,n,e,t\n");
  fs::permissions(tree.root() / "t/b.csv", fs::perms::none);
  std::string skip;
  const std::optional<Result> run = RunUnprivileged(tree.root(), skip);
  if (!run) GTEST_SKIP() << skip;
  EXPECT_EQ(run->status, 1);
  EXPECT_THAT(run->out, HasSubstr("读取表: " + Shown("t/a.csv") + "\n读文件异常: open " +
                                  Shown("./t/b.csv") + ": " +
                                  (g_program.wine() ? "" : "Permission denied\n")));
  EXPECT_THAT(run->out, HasSubstr("\n读取表异常: " + Shown("t/b.csv") + "\n读取表: " +
                                  Shown("t/c.csv") + "\n"));
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk1,n,e,t\n\nk2,n,e,t\n");
}

// Rows with a header and ",,," to clean, 900 KiB in all: more than the
// room the write finds.
std::string BigTable() {
  std::string table = "mark,name,en,tc\n";
  while (table.size() < 900 * 1024) table += "key,name,text,,,文本\n";
  return table;
}

const std::string kOldOutput(300 * 1024, 'o');

// The write into `base` ran out of room: the run says so, the old output is
// whole and nothing else is left beside it.
void ExpectWriteFailedAndOldOutputKept(const fs::path& base, const Result& run,
                                       const std::string& reason) {
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("读取表: " + ShownDir(base) + "t/big.csv\n写文件异常: write " +
                                 ShownDir(base) + "/lexiweave.csv: " +
                                 (g_program.wine() ? "" : reason)));
  const std::string now = ReadAll(base / "lexiweave.csv");
  EXPECT_TRUE(now == kOldOutput) << "the old output has " << now.size() << " bytes now";
  EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
}

TEST_F(E2E, FullDiskFailsTheWriteAndKeepsTheOldOutput) {
  const fs::path base = tree.root() / "small";
  SmallDisk disk(base, 1024 * 1024);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  // The table stays outside, so that only the output needs room here.
  tree.Put("outside/big.csv", BigTable());
  fs::create_directories(base / "t");
  fs::create_symlink(tree.root() / "outside/big.csv", base / "t/big.csv");
  Write(base / "lexiweave.csv", kOldOutput);
  const Result run = RunTool(base, PlainArg0());
  ExpectWriteFailedAndOldOutputKept(base, run, "No space left on device\n");
}

TEST_F(E2E, NativeFileSizeLimitFailsTheWriteAndKeepsTheOldOutput) {
  if (g_program.wine()) GTEST_SKIP() << "Wine's own server would meet the file-size limit";
  const fs::path base = tree.root() / "limited";
  tree.Put("limited/t/big.csv", BigTable());
  Write(base / "lexiweave.csv", kOldOutput);
  const Result run = RunProcess(
      {"bash", "-c", "ulimit -f 512 && exec -a lexiweave \"$0\"", g_program.exe}, base);
  ExpectWriteFailedAndOldOutputKept(base, run, "File too large\n");
}

TEST_F(E2E, NativeTableThatVanishesAfterTheListingGivesTwoLines) {
  if (g_program.wine()) GTEST_SKIP() << "the moment is found through Linux's /proc";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  // Tables read ahead are held in memory, which stays far below what lies
  // between a.csv and b.csv: while the program waits, b.csv is not open yet.
  const std::string row = "key,name,text,文本\n";
  std::string fill = "mark,name,en,tc\n";
  while (fill.size() < 48 * 1024) fill += row;
  std::string lines = "读取表: " + Shown("t/a.csv") + "\n";
  std::string merged = "mark,name,en,tc\nk1,n,e,t\n";
  for (int i = 0; i < 1000; ++i) {
    std::string name = std::to_string(10000 + i);
    name.insert(0, 1, 'a').append(".csv");
    tree.Put("t/" + name, fill);
    lines += "读取表: " + Shown("t/" + name) + "\n";
    merged.append(fill, 15, std::string::npos);
  }
  tree.Put("t/b.csv", "mark,name,en,tc\ngone\n");
  tree.Put("t/c.csv", "mark,name,en,tc\nk2,n,e,t\n");
  // The console is a pipe with room for the first line only: the program
  // stops in the write of a.csv's line, after listing t and before b.csv.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int room = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  const std::string filler(static_cast<std::size_t>(room) - StartLine(tree.root()).size(), '-');
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(tree.root().c_str()) != 0) _exit(126);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl(g_program.exe.c_str(), "lexiweave", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  const std::string syscallFile = "/proc/" + std::to_string(pid) + "/syscall";
  bool blocked = false;
  bool readable = true;
  for (int i = 0; i < 5000 && !blocked && readable; ++i) {
    std::ifstream in(syscallFile);
    std::string call;
    readable = static_cast<bool>(in >> call);
    // The write system call (number 1 on x86-64, 64 on arm64) on descriptor 1.
    std::string fd;
    in >> fd;
    blocked = (call == "1" || call == "64") && fd == "0x1";
    if (!blocked) ::usleep(1000);
  }
  if (blocked) fs::remove(tree.root() / "t/b.csv");
  std::string out;
  char buf[4096];
  for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(k));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!blocked) GTEST_SKIP() << "cannot see where the program waits (" << syscallFile << ")";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(out.substr(filler.size()) ==
              StartLine(tree.root()) + lines + "读文件异常: open " + Shown("./t/b.csv") +
                  ": No such file or directory\n" + "读取表异常: " + Shown("t/b.csv") + "\n" +
                  "读取表: " + Shown("t/c.csv") + "\n")
      << out.substr(filler.size(), 2000);
  EXPECT_TRUE(tree.Get("lexiweave.csv") == merged + "\nk2,n,e,t\n");
}

// --- Windows behaviour, for the .exe under Wine ------------------------------

TEST_F(E2E, WineTableHeldWithoutSharingGivesTwoLines) {
  if (!g_program.wine()) GTEST_SKIP() << "Windows sharing rules";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  tree.Put("t/b.csv", "mark,name,en,tc\nheld\n");
  tree.Put("t/c.csv", "mark,name,en,tc\nk2,n,e,t\n");
  Holder hold(tree.root() / "t/b.csv", "none");
  ASSERT_EQ(hold.answer(), "held");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("读取表: " + Shown("t/a.csv") + "\n读文件异常: open " +
                                 Shown("./t/b.csv") + ": "));
  EXPECT_THAT(run.out, HasSubstr("\n读取表异常: " + Shown("t/b.csv") + "\n读取表: " +
                                 Shown("t/c.csv") + "\n"));
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk1,n,e,t\n\nk2,n,e,t\n");
}

TEST_F(E2E, WineTableSharedForReadingIsRead) {
  if (!g_program.wine()) GTEST_SKIP() << "Windows sharing rules";
  tree.Put("t/a.csv", "mark,name,en,tc\nopen elsewhere\n");
  Holder hold(tree.root() / "t/a.csv", "readwrite");
  ASSERT_EQ(hold.answer(), "held");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nopen elsewhere\n");
}

TEST_F(E2E, WineOutputHeldByAReaderKeepsItsOldContent) {
  if (!g_program.wine()) GTEST_SKIP() << "Windows sharing rules";
  tree.Put("t/a.csv", "mark,name,en,tc\nnew\n");
  for (const char* share : {"none", "read", "readwrite"}) {
    SCOPED_TRACE(share);
    tree.Put("lexiweave.csv", "old output");
    Result run;
    {
      Holder hold(tree.root() / "lexiweave.csv", share);
      ASSERT_EQ(hold.answer(), "held");
      run = RunHere();
    }
    // Whatever the system allows, the file is wholly old or wholly new, the
    // exit status says which, and no temporary file is left.
    const std::string now = tree.Get("lexiweave.csv");
    if (run.status == 0) {
      EXPECT_EQ(now, "mark,name,en,tc\nnew\n");
    } else {
      EXPECT_EQ(now, "old output");
      EXPECT_THAT(run.out, HasSubstr("写文件异常: "));
    }
    if (std::string(share) != "readwrite") {
      // A holder that does not share writing refuses us at the probe.
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.out, HasSubstr("写文件异常: open " + Shown("/lexiweave.csv") + ": "));
    }
    int files = 0;
    for (const auto& e : fs::directory_iterator(tree.root())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
  }
}

TEST_F(E2E, WineConsoleShowsTheLabelsWhateverTheCodePage) {
  if (!g_program.wine()) GTEST_SKIP() << "console output is the Windows path";
  tree.Put("表/中.csv", "mark,name,en,tc\nk,n,e,t\n");
  // Under a pseudo-terminal Wine gives the program a console; what it shows
  // arrives in the terminal's UTF-8.
  const fs::path cmdFile = tree.root() / "cmd.txt";
  ASSERT_TRUE(WriteLaunchFile(cmdFile, g_program.exe, "lexiweave.exe"));
  const std::string inner = "wine '" + g_program.helper + "' launch '" + WinePath(cmdFile) + "'";
  const Result run = RunProcess({"env", "LC_ALL=C.UTF-8", "script", "-qec", inner, "/dev/null"},
                             tree.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("项目路径: " + Shown()));
  EXPECT_THAT(run.out, HasSubstr("读取表: " + Shown("表/中.csv")));
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk,n,e,t\n");
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--exe") == 0) e2e::g_program.exe = argv[i + 1];
    if (std::strcmp(argv[i], "--helper") == 0) e2e::g_program.helper = argv[i + 1];
    if (std::strcmp(argv[i], "--shim") == 0) e2e::g_program.shim = argv[i + 1];
    if (std::strcmp(argv[i], "--slowfs") == 0) e2e::g_program.slowfs = argv[i + 1];
    if (std::strcmp(argv[i], "--ring") == 0) e2e::g_program.ring = std::strcmp(argv[i + 1], "no") != 0;
  }
  if (e2e::g_program.exe.empty()) {
    std::cerr << "usage: lexiweave_e2e --exe <program> [--helper <win_helper.exe>] "
                 "[--shim <fault shim>] [--slowfs <lexiweave_slowfs>] [--ring no]\n";
    return 2;
  }
  e2e::g_program.exe = e2e::fs::absolute(e2e::g_program.exe).string();
  for (std::string* path : {&e2e::g_program.helper, &e2e::g_program.shim, &e2e::g_program.slowfs}) {
    if (!path->empty()) *path = e2e::fs::absolute(*path).string();
  }
  ::signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
