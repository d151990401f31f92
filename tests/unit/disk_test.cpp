// The file operations on the real disk of the build host (Linux).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "env/fs_ops.h"

namespace lexiweave {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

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
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  // The base folder, and a folder of it.
  std::shared_ptr<Folder> Base() {
    Failure f;
    std::shared_ptr<Folder> base = RealDisk().OpenBase(f);
    EXPECT_TRUE(base) << Describe(f);
    return base;
  }
  Listing List(const std::string& folder, std::int64_t types) {
    Failure f;
    const std::shared_ptr<Folder> dir = Base()->OpenDir(folder, f);
    if (!dir) return {{}, f};
    return dir->ReadDir(types);
  }
  // The whole table, read `piece` bytes at a time, or the failure's text.
  std::string ReadAll(const std::string& folder, const std::string& name, std::size_t piece = 4096) {
    Failure f;
    const std::shared_ptr<Folder> dir = Base()->OpenDir(folder, f);
    if (!dir) return Describe(f);
    return ReadFrom(*dir, name, piece);
  }
  static std::string ReadFrom(Folder& dir, const std::string& name, std::size_t piece = 4096) {
    Failure f;
    std::unique_ptr<TableFile> file = dir.ReadFile(name, f);
    if (!file) return Describe(f);
    std::string text(piece, '\0');
    std::string all;
    for (std::size_t got = 1; got > 0;) {
      if (!file->Read(text.data(), piece, got, f)) return Describe(f);
      all.append(text, 0, got);
    }
    return all;
  }

  fs::path root;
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

  EXPECT_THAT(List("b", 1).names,
              ElementsAre("10.csv", "9.csv", "B.csv", "a.csv", "a1.csv", "a_1.csv", "ab", "abc",
                          "linkdir", "linkfile", "x.y.z", "表.csv"));
  EXPECT_THAT(List("b", 2).names, ElementsAre("sub"));
  EXPECT_EQ(List("b", 0).names.size(), 13u);
  for (const std::int64_t types : {3, -1}) {
    const Listing none = List("b", types);
    EXPECT_THAT(none.names, IsEmpty());
    EXPECT_FALSE(none.failure);
  }
  fs::create_directories(root / "empty");
  const Listing empty = List("empty", 0);
  EXPECT_THAT(empty.names, IsEmpty());
  EXPECT_FALSE(empty.failure);
  EXPECT_THAT(Base()->ReadDir(2).names, ElementsAre("b", "empty"));
}

// A folder that cannot be listed says so; it is never an empty folder. A
// link is never walked into, even one that stands where a folder was.
TEST_F(DiskTest, ReadDirFailsWhereItCannotList) {
  Put("file", "x");
  Put("real/secret.csv", "x");
  fs::create_directory_symlink(root / "real", root / "link");
  const struct {
    const char* folder;
    std::string line;
  } cases[] = {
      {"missing", "list " + NowDir + "./missing: No such file or directory"},
      {"file", "list " + NowDir + "./file: Not a directory"},
      {"link", "list " + NowDir + "./link: a link stands where a folder was listed: not walked into"},
  };
  for (const auto& c : cases) {
    const Listing dir = List(c.folder, 1);
    EXPECT_THAT(dir.names, IsEmpty()) << c.folder;
    ASSERT_TRUE(dir.failure) << c.folder;
    EXPECT_EQ(Describe(*dir.failure), c.line);
  }
}

// However deep the base folder lies, past what the system takes in one
// call, it is listed and its tables read.
TEST_F(DiskTest, BaseFolderDeeperThanAPathMayBeIsWalked) {
  std::string deep = root.string();
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  for (int i = 0; deep.size() <= 4400; ++i) {
    const std::string name = std::string(200, 'd') + std::to_string(i);
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0700), 0);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
    deep += "/" + name;
  }
  ASSERT_EQ(::mkdirat(at, "t", 0700), 0);
  const int table = ::openat(at, "t/x.csv", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ::close(at);
  ASSERT_GE(table, 0);
  ASSERT_EQ(::write(table, "deep", 4), 4);
  ::close(table);
  NowDir = deep + "/";
  EXPECT_THAT(Base()->ReadDir(2).names, ElementsAre("t"));
  EXPECT_EQ(ReadAll("t", "x.csv"), "deep");
  {
    Output out(*Base(), "", "lexiweave.csv");
    out.Append("merged");
    EXPECT_TRUE(out.Finish()) << Describe(out.failure());
  }
  EXPECT_EQ(ReadFrom(*Base(), "lexiweave.csv"), "merged");
  NowDir = root.string() + "/";
  // std::filesystem stops where the system does: the tree goes folder by
  // folder.
  std::string back = "rm -rf -- " + root.string() + "/" + std::string(200, 'd') + "0";
  (void)std::system(back.c_str());
}

TEST_F(DiskTest, ReadFileGivesTheBytesUnchangedOrTheFailure) {
  const std::string table = "\xEF\xBB\xBFmark,name,en,tc\r\na,b\r\n";
  Put("t/crlf.csv", table);
  Put("t/empty", "");
  fs::create_directories(root / "t/dir");
  ASSERT_EQ(::mkfifo((root / "t/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", root / "t/zero");
  EXPECT_EQ(ReadAll("t", "crlf.csv"), table);
  EXPECT_EQ(ReadAll("t", "crlf.csv", 5), table);
  EXPECT_EQ(ReadAll("t", "empty"), "");
  EXPECT_EQ(ReadAll("t", "missing"), "open " + NowDir + "./t/missing: No such file or directory");
  EXPECT_EQ(ReadAll("t", "dir"), "read " + NowDir + "./t/dir: Is a directory");
  // Neither waits for a writer nor reads forever.
  EXPECT_EQ(ReadAll("t", "fifo"), "open " + NowDir + "./t/fifo: not a regular file");
  EXPECT_EQ(ReadAll("t", "zero"), "open " + NowDir + "./t/zero: not a regular file");
}

// Through the system's ring (io_uring), a table reads as the calls of the
// threads read it: the same bytes, the same failures in the same words, a
// table longer than its buffer left open where the buffer ends. What the
// ring hands back to fetch again is fetched the plain way, as the window
// does.
TEST_F(DiskTest, RingReadsEveryKindOfEntryAsThreadsDo) {
  std::unique_ptr<Fetcher> ring = RealDisk().Ring(4);
  if (!ring) GTEST_SKIP() << "this system refuses io_uring, or lacks what the ring needs; threads fetch";
  constexpr std::size_t kBuffer = 65536;
  const std::string big(100000, 'b');
  Put("t/small.csv", "mark,name,en,tc\nk,n,e,t\n");
  Put("t/big.csv", big);
  Put("t/exact", std::string(kBuffer, 'x'));
  Put("t/short", std::string(kBuffer - 1, 'y'));
  Put("t/empty", "");
  fs::create_directories(root / "t/dir");
  ASSERT_EQ(::mkfifo((root / "t/fifo").c_str(), 0644), 0);
  fs::create_symlink("small.csv", root / "t/link");
  fs::create_symlink("/dev/zero", root / "t/zero");
  Failure f;
  const std::shared_ptr<Folder> dir = Base()->OpenDir("t", f);
  ASSERT_TRUE(dir) << Describe(f);
  Listing listing = dir->ReadDir(0);
  listing.names.push_back("missing");
  listing.kinds.push_back(EntryKind::kFile);
  const std::size_t n = listing.names.size();
  std::vector<std::string> buffers(n, std::string(kBuffer, '\0'));
  std::map<std::uint32_t, Fetched> done;
  std::size_t started = 0, ringed = 0;
  const auto job = [&](std::size_t i) {
    return FetchJob{static_cast<std::uint32_t>(i), dir.get(), listing.names[i], listing.kind(i),
                    buffers[i].data(), kBuffer};
  };
  while (done.size() < n) {
    // Never more than the four it was made for.
    for (; started < n && started - done.size() < 4; ++started) ring->Start(job(started));
    std::vector<Fetched> some;
    ring->Wait(some);
    for (Fetched& d : some) {
      if (d.again) {
        d = FetchHere(job(d.slot));
      } else {
        ++ringed;
      }
      done[d.slot] = std::move(d);
    }
  }
  EXPECT_GE(ringed, 5u) << "the ring fetched the files itself";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = listing.names[i];
    SCOPED_TRACE(name);
    Fetched& d = done.at(static_cast<std::uint32_t>(i));
    // What the threads make of it: its beginning, and then the rest.
    std::string want = ReadAll("t", name);
    std::string got = d.failure ? Describe(*d.failure) : buffers[i].substr(0, d.got);
    if (d.file) {
      EXPECT_EQ(d.got, kBuffer);
      std::string rest(4096, '\0');
      for (std::size_t k = 1; k > 0;) {
        ASSERT_TRUE(d.file->Read(rest.data(), rest.size(), k, f)) << Describe(f);
        got.append(rest, 0, k);
      }
    }
    EXPECT_EQ(got, want);
  }
}

// The output while it is written: appends, a take-back, and a finish that
// leaves exactly what was kept, in place of the old file, keeping its mode.
TEST_F(DiskTest, OutputReplacesWholeWithWhatWasKept) {
  Put("lexiweave.csv", "an older and much longer text");
  ::chmod((root / "lexiweave.csv").c_str(), 0640);
  {
    Output out(*Base(), "", "lexiweave.csv");
    // Nothing is visible under a name that a walk would read.
    for (const std::string& name : Names(root)) {
      EXPECT_TRUE(name == "lexiweave.csv" || name[0] == '.') << name;
    }
    const std::string big(3u << 20, 'b');  // past the gathering buffer
    out.Append("head");
    out.Append(big);
    out.TakeBack(4, "big");
    out.Append("-tail");
    out.TakeBack(6, "tail");
    out.Append("!");
    EXPECT_EQ(out.size(), 7u);
    ASSERT_TRUE(out.Finish()) << Describe(out.failure());
  }
  EXPECT_EQ(Get("lexiweave.csv"), "head-t!");
  struct stat st;
  ASSERT_EQ(::stat((root / "lexiweave.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a link: the file it leads to changes, the link stays a link.
  Put("real/out.csv", "old");
  fs::create_symlink("real/out.csv", root / "linked.csv");
  {
    Output out(*Base(), "", "linked.csv");
    out.Append("via link");
    ASSERT_TRUE(out.Finish()) << Describe(out.failure());
  }
  EXPECT_TRUE(fs::is_symlink(root / "linked.csv"));
  EXPECT_EQ(Get("real/out.csv"), "via link");

  // No temporary file is left beside the outputs.
  EXPECT_THAT(Names(root), UnorderedElementsAre("lexiweave.csv", "linked.csv", "real"));
  EXPECT_THAT(Names(root / "real"), ElementsAre("out.csv"));
}

TEST_F(DiskTest, UnfinishedOutputLeavesTheOldFileAndNothingElse) {
  Put("lexiweave.csv", "old");
  {
    Output out(*Base(), "", "lexiweave.csv");
    out.Append(std::string(2u << 20, 'n'));
  }
  EXPECT_EQ(Get("lexiweave.csv"), "old");
  EXPECT_THAT(Names(root), ElementsAre("lexiweave.csv"));
}

TEST_F(DiskTest, OutputFailuresChangeNothing) {
  fs::create_directories(root / "lexiweave.csv");
  {
    Output out(*Base(), "", "lexiweave.csv");
    EXPECT_FALSE(out.Finish());
    EXPECT_EQ(Describe(out.failure()), "open " + NowDir + "/lexiweave.csv: is a directory");
  }
  fs::create_symlink("missing/out.csv", root / "linked.csv");
  {
    Output out(*Base(), "", "linked.csv");
    EXPECT_FALSE(out.Finish());
    EXPECT_EQ(Describe(out.failure()), "open " + root.string() + "/missing/: No such file or directory");
  }
  EXPECT_TRUE(fs::is_directory(root / "lexiweave.csv"));
  EXPECT_THAT(Names(root), UnorderedElementsAre("lexiweave.csv", "linked.csv"));
}

}  // namespace
}  // namespace lexiweave
