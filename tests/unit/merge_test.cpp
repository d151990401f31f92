#include "app/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/clean.h"
#include "app/read_ahead.h"
#include "tests/unit/fake_disk.h"

namespace lexiweave {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using ::testing::IsEmpty;
using testing::FakeDisk;
using testing::kThroughRing;
using testing::RecordingConsole;

// Every case runs with the tables read by the driver itself, by one worker
// and by several.
class MergeTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { NowDir = "/data/tables/"; }
  void TearDown() override { NowDir.clear(); }
  int Run() { return Merge(disk); }
  // The merge of `d` with the workers or the loader the parameter says.
  int Merge(FakeDisk& d) {
    RunTally tally;
    return Merge(d, tally);
  }
  int Merge(FakeDisk& d, RunTally& tally) {
    return lexiweave::main(d, testing::WorkersFor(d, GetParam()), tally);
  }

  FakeDisk disk;
  RecordingConsole console;
};

INSTANTIATE_TEST_SUITE_P(Workers, MergeTest, ::testing::Values(0u, 1u, 3u, 32u, kThroughRing));

TEST_P(MergeTest, WalksFoldersInOrderAndWritesTheCleanedTexts) {
  disk.File("a", "1.csv", "mark,name,en,tc\r\nk1,n1,e1,t1\r\nk2,,,\r\n");
  disk.File("a", "2.csv", "k3,n3,e3,t3");  // no header, no final line break
  disk.File("a", "2.csv.meta", "fileFormatVersion: 2\n");
  disk.File("b", "x.csv", "\xEF\xBB\xBFmark,name,en,tc\nk4,,,t4\n");
  disk.File("b", "short", "12345678");
  disk.File("log", "skipped.csv", "mark,name,en,tc\nz,z,z,z\n");
  disk.File("vv", "skipped.csv", "mark,name,en,tc\nz,z,z,z\n");
  disk.File("vvs", "log", "mark,name,en,tc\nk5,n5,e5,t5\n");

  EXPECT_EQ(Run(), 0);

  EXPECT_EQ(disk.written.at("lexiweave.csv"),
            "mark,name,en,tc"
            "\r\nk1,n1,e1,t1\r\nk2\r\n"
            "k3,n3,e3,t3"
            "\nk4t4\n"
            "\nk5,n5,e5,t5\n");
  EXPECT_THAT(console.lines, ElementsAre("读取表: /data/tables/a/1.csv\n",
                                         "读取表: /data/tables/a/2.csv\n",
                                         "读取表异常: /data/tables/b/short\n",
                                         "读取表: /data/tables/b/x.csv\n",
                                         "读取表: /data/tables/vvs/log\n"));
  const std::vector<std::string> calls = {
      "ReadDir ./ 2",       "WriteFile  lexiweave.csv", "ReadDir ./a 1",      "ReadFile ./a 1.csv",
      "ReadFile ./a 2.csv", "ReadDir ./b 1",            "ReadFile ./b short", "ReadFile ./b x.csv",
      "ReadDir ./vvs 1",    "ReadFile ./vvs log"};
  // Each call just once. The folders are listed ahead, in their order; the
  // tables are opened in walk order when the driver reads them all, and in
  // any order when workers read beside it.
  EXPECT_THAT(disk.calls(), UnorderedElementsAreArray(calls));
  std::vector<std::string> lists, reads;
  for (const std::string& c : disk.calls()) (c.rfind("ReadDir", 0) == 0 ? lists : reads).push_back(c);
  EXPECT_THAT(lists, ElementsAre("ReadDir ./ 2", "ReadDir ./a 1", "ReadDir ./b 1", "ReadDir ./vvs 1"));
  if (GetParam() == 0) {
    EXPECT_THAT(reads, ElementsAre("WriteFile  lexiweave.csv", "ReadFile ./a 1.csv", "ReadFile ./a 2.csv",
                                   "ReadFile ./b short", "ReadFile ./b x.csv", "ReadFile ./vvs log"));
  }
}

TEST_P(MergeTest, NothingToMergeWritesTheBareHeader) {
  disk.Folder("empty");
  disk.File("log", "a.csv", "mark,name,en,tc\nz,z,z,z\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc");
  EXPECT_THAT(console.lines, IsEmpty());
}

TEST_P(MergeTest, LengthTestCountsBytesAsRead) {
  disk.File("t", "a8", "k,n,e,t\n");         // 8 bytes: left out
  disk.File("t", "b9", "表格表");              // 9 bytes: merged
  disk.File("t", "c0", "");                  // empty: left out
  disk.File("t", "d9", ",,,,,,,,,");         // 9 bytes, cleaned to nothing
  disk.File("t", "e", "mark,name,en,tc");    // header alone: merged, adds nothing
  disk.ShortReads(3);                        // the length is the whole table's
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc表格表");
  EXPECT_THAT(console.lines, ElementsAre("读取表异常: /data/tables/t/a8\n",
                                         "读取表: /data/tables/t/b9\n",
                                         "读取表异常: /data/tables/t/c0\n",
                                         "读取表: /data/tables/t/d9\n",
                                         "读取表: /data/tables/t/e\n"));
}

TEST_P(MergeTest, CleaningStopsAtTheJointBetweenFiles) {
  disk.File("t", "1", "mark,name,en,tc\nab,");
  disk.File("t", "2", ",,cd\nmark,name,");
  disk.File("t", "3", "en,tc\nxyz");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc\nab,,,cd\nmark,name,en,tc\nxyz");
}

// A table whose bytes are no text (a workbook beside its export, UTF-16
// without its mark) is a failed read, wherever its first NUL byte stands:
// nothing of it reaches the output, also when pieces of it were written.
TEST_P(MergeTest, TableThatIsNoTextLeavesNothingOfItself) {
  std::string big;
  while (big.size() < 3 * kSlotBytes) big += "k,name,text,文本\n";
  for (const std::size_t nul : {std::size_t{20}, kSlotBytes + 100, 2 * kSlotBytes + 5}) {
    SCOPED_TRACE(nul);
    FakeDisk fresh;
    fresh.File("t", "a.csv", "mark,name,en,tc\nbefore\n");
    std::string table = big;
    table[nul] = '\0';
    fresh.File("t", "b.xlsx", table);
    fresh.File("t", "c.csv", std::string("\xFF\xFEm\0a\0r\0k\0,\0,\0,\0\n\0x\0", 20));
    console.lines.clear();
    EXPECT_EQ(Merge(fresh), 1);
    EXPECT_EQ(fresh.written.at("lexiweave.csv"), "mark,name,en,tc\nbefore\nmark\nx");
    EXPECT_THAT(console.lines,
                ElementsAre("读取表: /data/tables/t/a.csv\n",
                            "读文件异常: read /data/tables/./t/b.xlsx: not text: NUL byte at offset " +
                                std::to_string(nul) + " (save it as CSV UTF-8)\n",
                            "读取表异常: /data/tables/t/b.xlsx\n",
                            "读取表: /data/tables/t/c.csv\n"));
  }
}

// A table several pieces long, dense in headers and comma runs, read in
// odd-sized pieces so that the cuts fall inside both: it comes out as the
// whole table cleaned at once would.
TEST_P(MergeTest, TableLongerThanAPieceIsCleanedAsAWhole) {
  const std::string row = "ab,,mark,name,en,tc,,,x,,,,mark,name,en,\n";
  std::string big;
  while (big.size() < 3 * kSlotBytes + 12345) big += row;
  disk.File("t", "big.csv", big);
  disk.File("t", "small.csv", "mark,name,en,tc\nafter,,,\n");
  disk.ShortReads(kSlotBytes / 3 + 7);
  EXPECT_EQ(Run(), 0);
  std::string want = big;
  want.resize(CleanTable(want.data(), want.size()));
  EXPECT_TRUE(disk.written.at("lexiweave.csv") == "mark,name,en,tc" + want + "\nafter\n");
  EXPECT_THAT(console.lines, ElementsAre("读取表: /data/tables/t/big.csv\n",
                                         "读取表: /data/tables/t/small.csv\n"));
}

TEST_P(MergeTest, UnreadableTableGivesTwoLinesAndExitStatusOne) {
  disk.File("t", "a.csv", "mark,name,en,tc\nk,n,e,t\n");
  disk.Unreadable("t", "b.csv");
  disk.File("t", "c.csv", "mark,name,en,tc\nk2,n,e,t\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc\nk,n,e,t\n\nk2,n,e,t\n");
  EXPECT_THAT(console.lines,
              ElementsAre("读取表: /data/tables/t/a.csv\n",
                          "读文件异常: open /data/tables/./t/b.csv: Permission denied\n",
                          "读取表异常: /data/tables/t/b.csv\n",
                          "读取表: /data/tables/t/c.csv\n"));
}

// Nothing of a table whose read breaks off reaches the output, also when
// pieces of it were written already.
TEST_P(MergeTest, TableThatFailsMidwayLeavesNothingOfItself) {
  std::string big;
  while (big.size() < 2 * kSlotBytes) big += "k,name,text,文本\n";
  for (const std::size_t breaksAt : {std::size_t{20}, kSlotBytes + 100, 2 * kSlotBytes - 1}) {
    SCOPED_TRACE(breaksAt);
    FakeDisk fresh;
    fresh.File("t", "a.csv", "mark,name,en,tc\nbefore\n");
    fresh.File("t", "b.csv", big);
    fresh.BreaksAfter("t", "b.csv", breaksAt);
    fresh.File("t", "c.csv", "mark,name,en,tc\nafter\n");
    console.lines.clear();
    EXPECT_EQ(Merge(fresh), 1);
    EXPECT_EQ(fresh.written.at("lexiweave.csv"), "mark,name,en,tc\nbefore\n\nafter\n");
    EXPECT_THAT(console.lines,
                ElementsAre("读取表: /data/tables/t/a.csv\n",
                            "读文件异常: read /data/tables/./t/b.csv: Input/output error\n",
                            "读取表异常: /data/tables/t/b.csv\n",
                            "读取表: /data/tables/t/c.csv\n"));
  }
}

// Written in place (a FIFO, a device), what went out cannot be taken back:
// the output stops where the table broke off, and its line says what was
// delivered. A table whose failed part was only gathered is taken back.
TEST_P(MergeTest, TableThatFailsMidwayStopsAnOutputWrittenInPlace) {
  // Beyond what the output gathers before it writes.
  std::string big;
  while (big.size() < 2 * Output::kRoomMost) big += "k,name,text,文本\n";
  const struct {
    std::size_t breaksAt;
    bool delivered;
  } cases[] = {{20, false}, {kSlotBytes + 100, false}, {Output::kRoomMost + 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.breaksAt);
    FakeDisk fresh;
    fresh.InPlaceOutput();
    fresh.File("t", "a.csv", "mark,name,en,tc\nbefore\n");
    fresh.File("t", "b.csv", big);
    fresh.BreaksAfter("t", "b.csv", c.breaksAt);
    fresh.File("t", "c.csv", "mark,name,en,tc\nafter\n");
    console.lines.clear();
    EXPECT_EQ(Merge(fresh), 1);
    std::vector<std::string> lines = {
        "读取表: /data/tables/t/a.csv\n",
        "读文件异常: read /data/tables/./t/b.csv: Input/output error\n",
        "读取表异常: /data/tables/t/b.csv\n", "读取表: /data/tables/t/c.csv\n"};
    const std::string& got = fresh.written.at("lexiweave.csv");
    if (c.delivered) {
      lines.push_back(
          "写文件异常: write /data/tables//lexiweave.csv: part of /data/tables/t/b.csv was "
          "delivered before its read failed, and cannot be taken back; nothing more was written\n");
      EXPECT_TRUE(got.rfind("mark,name,en,tc\nbefore\nk,name", 0) == 0) << got.substr(0, 40);
      EXPECT_EQ(got.find("after"), std::string::npos);
    } else {
      EXPECT_EQ(got, "mark,name,en,tc\nbefore\n\nafter\n");
    }
    EXPECT_THAT(console.lines, ElementsAreArray(lines));
  }
}

TEST_P(MergeTest, FolderThatCannotBeListedIsReportedInItsPlace) {
  disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,t\n");
  disk.File("b", "2.csv", "mark,name,en,tc\nhidden\n");
  disk.Unlistable("b");
  disk.File("c", "3.csv", "mark,name,en,tc\nk3,n,e,t\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc\nk1,n,e,t\n\nk3,n,e,t\n");
  EXPECT_THAT(console.lines,
              ElementsAre("读取表: /data/tables/a/1.csv\n",
                          "读文件异常: list /data/tables/./b: Permission denied\n",
                          "读取表: /data/tables/c/3.csv\n"));
}

TEST_P(MergeTest, BaseFolderThatCannotBeListedMergesNothingAndWritesNothing) {
  disk.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,t\n");
  disk.Unlistable("");
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(disk.written, IsEmpty());
  EXPECT_THAT(disk.calls(), ElementsAre("ReadDir ./ 2"));
  EXPECT_THAT(console.lines,
              ElementsAre("读文件异常: list /data/tables/./: Permission denied\n"));
}

// However the output fails, every table is still read and printed, and the
// one line of the first failed step comes last.
TEST_P(MergeTest, FailedOutputIsReportedAfterTheWalk) {
  const struct {
    const char* op;
    std::size_t after;
    const char* line;
  } cases[] = {
      {"open", 0, "写文件异常: open /data/tables//lexiweave.csv: Permission denied\n"},
      {"write", 30, "写文件异常: write /data/tables//lexiweave.csv: No space left on device\n"},
      {"flush", 0, "写文件异常: flush /data/tables//lexiweave.csv: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FakeDisk fresh;
    fresh.File("t", "a.csv", "mark,name,en,tc\nk,n,e,t\n");
    fresh.File("t", "b.csv", "mark,name,en,tc\nlong enough to pass the failing write\n");
    fresh.File("t", "c.csv", "mark,name,en,tc\nk3,n,e,t\n");
    fresh.FailOutput(c.op, c.after);
    console.lines.clear();
    EXPECT_EQ(Merge(fresh), 1);
    EXPECT_THAT(fresh.written, IsEmpty());
    EXPECT_THAT(console.lines, ElementsAre("读取表: /data/tables/t/a.csv\n",
                                           "读取表: /data/tables/t/b.csv\n",
                                           "读取表: /data/tables/t/c.csv\n", c.line));
  }
}

// The summary's figures are what the lines said: one per "读取表:", one per
// "读取表异常:", one per failure, and whether the output replaced the old one.
TEST_P(MergeTest, TallyCountsWhatTheLinesReport) {
  const auto mixed = [](FakeDisk& d) {
    d.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,t\n");
    d.File("a", "short.csv", "k,n,e,t\n");
    d.Unreadable("a", "bad.csv");
    d.File("b", "2.csv", "mark,name,en,tc\nhidden\n");
    d.Unlistable("b");
    d.File("c", "3.csv", "mark,name,en,tc\nk3,n,e,t\n");
  };
  const struct {
    const char* what;
    std::function<void(FakeDisk&)> setUp;
    RunTally want;
    int status;
  } cases[] = {
      {"all merged", [](FakeDisk& d) { d.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,t\n"); },
       {1, 0, 0, true, ""}, 0},
      {"short, unreadable, unlistable", mixed, {2, 2, 2, true, ""}, 1},
      {"and the output fails",
       [&mixed](FakeDisk& d) {
         mixed(d);
         d.FailOutput("flush");
       },
       {2, 2, 3, false, ""}, 1},
      {"base folder unlistable",
       [](FakeDisk& d) {
         d.File("a", "1.csv", "mark,name,en,tc\nk1,n,e,t\n");
         d.Unlistable("");
       },
       {0, 0, 1, false, ""}, 1},
  };
  const auto count = [this](std::string_view label) {
    return static_cast<std::size_t>(std::count_if(
        console.lines.begin(), console.lines.end(),
        [label](const std::string& line) { return line.rfind(label, 0) == 0; }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisk fresh;
    c.setUp(fresh);
    console.lines.clear();
    RunTally tally;
    tally.merged = 99;  // whatever the tally held before, the run's own figures
    EXPECT_EQ(Merge(fresh, tally), c.status);
    EXPECT_EQ(tally.merged, c.want.merged);
    EXPECT_EQ(tally.leftOut, c.want.leftOut);
    EXPECT_EQ(tally.failures, c.want.failures);
    EXPECT_EQ(tally.written, c.want.written);
    EXPECT_EQ(tally.output, "/data/tables/lexiweave.csv");
    EXPECT_EQ(tally.merged, count("读取表: "));
    EXPECT_EQ(tally.leftOut, count("读取表异常: "));
    EXPECT_EQ(tally.failures, count("读文件异常: ") + count("写文件异常: "));
  }
}

}  // namespace
}  // namespace lexiweave
