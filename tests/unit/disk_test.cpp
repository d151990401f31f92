// The file operations on the real disk of the build host (Linux).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "env/fs_ops.h"
#include "tests/unit/fake_disk.h"

namespace lexiweave {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lexiweave-disk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    NowDir = root.string() + "/";
  }
  void TearDown() override {
    NowDir.clear();
    if (!HasFailure()) fs::remove_all(root);
    else std::cerr << "kept " << root << "\n";
  }
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  std::string Get(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root;
  testing::RecordingConsole console;
};

TEST_F(DiskTest, ReadDirSortsByBytesFiltersKindsAndHidesDotNames) {
  for (const char* f : {"b/a.csv", "b/a1.csv", "b/a_1.csv", "b/B.csv", "b/10.csv", "b/9.csv",
                        "b/ab", "b/abc", "b/表.csv", "b/.meta", "b/.hidden.csv", "b/x.y.z"}) {
    Put(f, "x");
  }
  fs::create_directories(root / "b/sub");
  fs::create_directories(root / "b/.git");
  fs::create_directory_symlink(root / "b/sub", root / "b/linkdir");
  fs::create_symlink(root / "b/a.csv", root / "b/linkfile");

  EXPECT_THAT(ReadDir("./b", 1),
              ElementsAre("10.csv", "9.csv", "B.csv", "a.csv", "a1.csv", "a_1.csv", "ab", "abc",
                          "linkdir", "linkfile", "x.y.z", "表.csv"));
  EXPECT_THAT(ReadDir("./b", 2), ElementsAre("sub"));
  EXPECT_EQ(ReadDir("./b", 0).size(), 13u);
  EXPECT_THAT(ReadDir("./b", 3), IsEmpty());
  EXPECT_THAT(ReadDir("./b", -1), IsEmpty());
  // Failures look like an empty directory and print nothing.
  EXPECT_THAT(ReadDir("./missing", 0), IsEmpty());
  EXPECT_THAT(ReadDir("./b/a.csv", 0), IsEmpty());
  EXPECT_THAT(console.lines, IsEmpty());
}

TEST_F(DiskTest, ReadFileAppendsBytesUnchangedOrPrintsOneLine) {
  Put("t/crlf.csv", "\xEF\xBB\xBFmark,name,en,tc\r\na,b\r\n");
  Put("t/empty", "");
  fs::create_directories(root / "t/dir");
  Text str;
  str.Append("kept");
  EXPECT_TRUE(ReadFile("./t", "crlf.csv", str));
  EXPECT_EQ(str.view(), "kept\xEF\xBB\xBFmark,name,en,tc\r\na,b\r\n");
  str.SetSize(4);
  EXPECT_TRUE(ReadFile("./t", "empty", str));
  EXPECT_FALSE(ReadFile("./t", "missing", str));
  EXPECT_FALSE(ReadFile("./t", "dir", str));
  EXPECT_EQ(str.view(), "kept");
  EXPECT_THAT(console.lines,
              ElementsAre("读文件异常: open " + NowDir + "./t/missing: No such file or directory\n",
                          "读文件异常: read " + NowDir + "./t/dir: Is a directory\n"));
}

TEST_F(DiskTest, WriteFileReplacesWholeAndKeepsModeAndLinks) {
  Put("lexiweave.csv", "an older and much longer text");
  ::chmod((root / "lexiweave.csv").c_str(), 0600);
  EXPECT_TRUE(WriteFile("", "lexiweave.csv", "new"));
  EXPECT_EQ(Get("lexiweave.csv"), "new");
  struct stat st;
  ASSERT_EQ(::stat((root / "lexiweave.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Through a link: the file it leads to changes, the link stays a link.
  Put("real/out.csv", "old");
  fs::create_symlink("real/out.csv", root / "linked.csv");
  EXPECT_TRUE(WriteFile("", "linked.csv", "via link"));
  EXPECT_TRUE(fs::is_symlink(root / "linked.csv"));
  EXPECT_EQ(Get("real/out.csv"), "via link");

  // No temporary file is left beside the outputs.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "real"), fs::directory_iterator()), 1);
  EXPECT_THAT(console.lines, IsEmpty());
}

TEST_F(DiskTest, WriteFileFailuresChangeNothing) {
  fs::create_directories(root / "lexiweave.csv");
  EXPECT_FALSE(WriteFile("", "lexiweave.csv", "x"));
  EXPECT_FALSE(WriteFile("./missing", "out.csv", "x"));
  EXPECT_THAT(console.lines,
              ElementsAre("写文件异常: open " + NowDir + "/lexiweave.csv: is a directory\n",
                          "写文件异常: open " + NowDir + "./missing/out.csv: No such file or directory\n"));
  EXPECT_TRUE(fs::is_directory(root / "lexiweave.csv"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// Tables read one behind another into one text, across the steps in which
// the text grows, come out whole and in order; a size no machine has is
// refused without harm.
TEST_F(DiskTest, TextGrowsAcrossManyReadsAndRefusesTheImpossible) {
  std::string want = "mark,name,en,tc";
  for (int i = 0; i < 12; ++i) {
    // Sizes on both sides of the growth steps, with a byte pattern per file.
    const std::size_t n = (std::size_t{1} << (10 + i)) + 3 * i;
    std::string table(n, '\0');
    for (std::size_t j = 0; j < n; ++j) table[j] = static_cast<char>('a' + (j * 7 + i) % 26);
    Put("t/" + std::to_string(i), table);
    want += table;
  }
  Text text;
  text.Append("mark,name,en,tc");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(ReadFile("./t", std::to_string(i), text));
  EXPECT_TRUE(text.view() == want) << "sizes " << text.size() << " and " << want.size();

  const std::size_t before = text.size();
  EXPECT_FALSE(text.Reserve(SIZE_MAX - 8));
  EXPECT_FALSE(text.Reserve(SIZE_MAX / 2));
  EXPECT_EQ(text.size(), before);
  text.Append("!");
  EXPECT_EQ(text.view().substr(before - 3), want.substr(before - 3) + "!");
  EXPECT_THAT(console.lines, IsEmpty());
}

}  // namespace
}  // namespace lexiweave
