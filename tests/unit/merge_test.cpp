#include "app/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/fake_disk.h"

namespace lexiweave {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeDisk;
using testing::RecordingConsole;

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override { NowDir = "/data/tables/"; }
  void TearDown() override { NowDir.clear(); }

  FakeDisk disk;
  RecordingConsole console;
};

TEST_F(MergeTest, WalksFoldersInOrderAndWritesTheCleanedTexts) {
  disk.File("a", "1.csv", "mark,name,en,tc\r\nk1,n1,e1,t1\r\nk2,,,\r\n");
  disk.File("a", "2.csv", "k3,n3,e3,t3");  // no header, no final line break
  disk.File("a", "2.csv.meta", "fileFormatVersion: 2\n");
  disk.File("b", "x.csv", "\xEF\xBB\xBFmark,name,en,tc\nk4,,,t4\n");
  disk.File("b", "short", "12345678");
  disk.File("log", "skipped.csv", "mark,name,en,tc\nz,z,z,z\n");
  disk.File("vv", "skipped.csv", "mark,name,en,tc\nz,z,z,z\n");
  disk.File("vvs", "log", "mark,name,en,tc\nk5,n5,e5,t5\n");

  EXPECT_EQ(lexiweave::main(disk), 0);

  EXPECT_EQ(disk.written.at("lexiweave.csv"),
            "mark,name,en,tc"
            "\r\nk1,n1,e1,t1\r\nk2\r\n"
            "k3,n3,e3,t3"
            "\xEF\xBB\xBF\nk4t4\n"
            "\nk5,n5,e5,t5\n");
  EXPECT_THAT(console.lines, ElementsAre("读取表: /data/tables/a/1.csv\n",
                                         "读取表: /data/tables/a/2.csv\n",
                                         "读取表异常: /data/tables/b/short\n",
                                         "读取表: /data/tables/b/x.csv\n",
                                         "读取表: /data/tables/vvs/log\n"));
  EXPECT_THAT(disk.calls,
              ElementsAre("ReadDir ./ 2", "ReadDir ./a 1", "ReadFile ./a 1.csv",
                          "ReadFile ./a 2.csv", "ReadDir ./b 1", "ReadFile ./b short",
                          "ReadFile ./b x.csv", "ReadDir ./vvs 1", "ReadFile ./vvs log",
                          "WriteFile  lexiweave.csv"));
}

TEST_F(MergeTest, NothingToMergeWritesTheBareHeader) {
  disk.Folder("empty");
  disk.File("log", "a.csv", "mark,name,en,tc\nz,z,z,z\n");
  EXPECT_EQ(lexiweave::main(disk), 0);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc");
  EXPECT_THAT(console.lines, IsEmpty());
}

TEST_F(MergeTest, LengthTestCountsBytesAsRead) {
  disk.File("t", "a8", "k,n,e,t\n");         // 8 bytes: left out
  disk.File("t", "b9", "表格表");              // 9 bytes: merged
  disk.File("t", "c0", "");                  // empty: left out
  disk.File("t", "d9", ",,,,,,,,,");         // 9 bytes, cleaned to nothing
  disk.File("t", "e", "mark,name,en,tc");    // header alone: merged, adds nothing
  EXPECT_EQ(lexiweave::main(disk), 0);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc表格表");
  EXPECT_THAT(console.lines, ElementsAre("读取表异常: /data/tables/t/a8\n",
                                         "读取表: /data/tables/t/b9\n",
                                         "读取表异常: /data/tables/t/c0\n",
                                         "读取表: /data/tables/t/d9\n",
                                         "读取表: /data/tables/t/e\n"));
}

TEST_F(MergeTest, CleaningStopsAtTheJointBetweenFiles) {
  disk.File("t", "1", "mark,name,en,tc\nab,");
  disk.File("t", "2", ",,cd\nmark,name,");
  disk.File("t", "3", "en,tc\nxyz");
  EXPECT_EQ(lexiweave::main(disk), 0);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc\nab,,,cd\nmark,name,en,tc\nxyz");
}

TEST_F(MergeTest, UnreadableTableGivesTwoLinesAndExitStatusOne) {
  disk.File("t", "a.csv", "mark,name,en,tc\nk,n,e,t\n");
  disk.Unreadable("t", "b.csv");
  disk.File("t", "c.csv", "mark,name,en,tc\nk2,n,e,t\n");
  EXPECT_EQ(lexiweave::main(disk), 1);
  EXPECT_EQ(disk.written.at("lexiweave.csv"), "mark,name,en,tc\nk,n,e,t\n\nk2,n,e,t\n");
  EXPECT_THAT(console.lines,
              ElementsAre("读取表: /data/tables/t/a.csv\n",
                          "读文件异常: open /data/tables/./t/b.csv: Permission denied\n",
                          "读取表异常: /data/tables/t/b.csv\n",
                          "读取表: /data/tables/t/c.csv\n"));
}

TEST_F(MergeTest, FailedWriteGivesExitStatusOne) {
  disk.File("t", "a.csv", "mark,name,en,tc\nk,n,e,t\n");
  disk.FailWrites();
  EXPECT_EQ(lexiweave::main(disk), 1);
  EXPECT_THAT(console.lines,
              ElementsAre("读取表: /data/tables/t/a.csv\n",
                          "写文件异常: write /data/tables//lexiweave.csv: No space left on device\n"));
}

}  // namespace
}  // namespace lexiweave
