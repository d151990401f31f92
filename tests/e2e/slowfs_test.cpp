// The program on a file system that makes it wait before every open and
// listing, as a network share does: lexiweave_slowfs, a FUSE passthrough of
// our own. Whatever the program does to keep many reads going there, its
// lines, its output and its exit status must be what a plain disk gives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

/// What the walk meets in table folders: several folders, a table read in
/// pieces (over 4 MiB), one too short, one that cannot be read (a link to
/// /dev/null, and natively a FIFO: root reads any file), a .meta file, a link
/// to a table, a folder below a folder, a folder skipped by name, a name
/// beyond ASCII, and an old output to replace.
void MakeTree(const fs::path& root) {
  Write(root / "lexiweave.csv", "an old output\n");
  Write(root / "a/1.csv", kHeader + "\r\nk1,n1,e1,t1\r\nk2,,,\r\n");
  Write(root / "a/2.csv", kHeader + "\nk3,,,,t3\n");
  Write(root / "a/2.csv.meta", "guid: 0123456789abcdef\n");
  Write(root / "a/short.csv", "k,n,e,t");
  fs::create_symlink("1.csv", root / "a/link.csv");
  fs::create_symlink("/dev/null", root / "a/null.csv");
  if (!g_program.wine()) {
    // Natively only: Windows opens a FIFO as a pipe and waits for a writer.
    ASSERT_EQ(::mkfifo((root / "a/fifo.csv").c_str(), 0644), 0) << std::strerror(errno);
  }
  Write(root / "a/below/deep.csv", kHeader + "\nDEEP,,,\n");
  // Rows that differ, so that a piece read twice or out of place shows.
  std::string big = kHeader + "\r\n";
  for (int i = 0; big.size() < (std::size_t{9} << 19); ++i) {
    big += "key" + std::to_string(i) + ",name,text" + (i % 997 == 0 ? ",,," : ",") + "文本\r\n";
  }
  Write(root / "b/big.csv", big);
  Write(root / "log/skipped.csv", kHeader + "\nSKIPPED\n");
  Write(root / "表格/中文.csv", kHeader + "\n键,名,英,繁\n");
  fs::create_directories(root / "empty");
}

/// The program in `base` with `args`, its console with the base folder's
/// text made "<base>/", so that two trees' runs compare.
Result RunIn(const fs::path& base, const std::vector<std::string>& args) {
  Result run = RunWithArguments(base, g_program.wine() ? "lexiweave.exe" : "lexiweave", args);
  run.out = ReplaceAll(run.out, ShownDir(base), "<base>/");
  return run;
}

class SlowFs : public TreeTest {};

TEST_F(SlowFs, RunsAsOnAPlainDisk) {
  if (const std::string why = CannotMount(); !why.empty()) GTEST_SKIP() << why;
  const fs::path source = tree.root() / "source", mount = tree.root() / "mount",
                 plain = tree.root() / "plain";
  MakeTree(source);
  MakeTree(plain);
  if (HasFatalFailure()) return;
  fs::create_directories(mount);
  SlowMount slow(source, mount, 300);
  if (!slow.skip().empty()) GTEST_SKIP() << slow.skip();
  ASSERT_TRUE(slow.mounted()) << slow.failure();

  // With a line that shows the plain run did the work, so that the runs
  // compared are not two failures alike.
  const struct {
    std::vector<std::string> args;
    std::string done;
  } runs[] = {{{}, "\n读取表: <base>/b/big.csv\n"}, {{"--check"}, "\n检查结果: 5 个表, "}};
  for (const auto& r : runs) {
    const std::string what = r.args.empty() ? "merge" : r.args[0];
    const Result slowRun = RunIn(mount, r.args);
    const Result plainRun = RunIn(plain, r.args);
    EXPECT_EQ(plainRun.status, 1) << what << ": the link to /dev/null is a failure";
    EXPECT_NE(plainRun.out.find(r.done), std::string::npos) << what << ":\n" << plainRun.out;
    EXPECT_EQ(slowRun.status, plainRun.status) << what;
    EXPECT_EQ(slowRun.out, plainRun.out) << what;
  }
  const std::string merged = ReadAll(plain / "lexiweave.csv");
  EXPECT_GT(merged.size(), std::size_t{4} << 20);
  // Not EXPECT_EQ: a difference would print megabytes.
  EXPECT_TRUE(ReadAll(mount / "lexiweave.csv") == merged)
      << "the outputs differ: " << ReadAll(mount / "lexiweave.csv").size()
      << " bytes on the mount, " << merged.size() << " on the plain disk";
  // Only the output is new in the base folder: no temporary was left.
  EXPECT_EQ(Entries(mount), Entries(plain));
}

}  // namespace
}  // namespace e2e
