// The program on a file system that makes it wait before every open and
// listing, as a network share does: lexiweave_slowfs, a FUSE passthrough of
// our own. Whatever the program does to keep many reads going there, its
// lines, its output and its exit status must be what a plain disk gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

/// A folder of `source` mounted on `dir` through lexiweave_slowfs while it
/// lives. The mount goes at the end whatever the test did: lazily when a
/// program still holds it, so that no test leaves one behind.
class SlowMount {
 public:
  SlowMount(const fs::path& source, const fs::path& dir, unsigned delayUs)
      : dir_(dir), log_(dir.parent_path() / "slowfs.log") {
    const std::string delay = std::to_string(delayUs);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      ::execl(g_program.slowfs.c_str(), "lexiweave_slowfs", "--delay-us", delay.c_str(),
              source.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) {
      failure_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Mounted()) {
        mounted_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // 3: the system refused the mount, which a container may do.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
          skip_ = "cannot mount a FUSE file system here: " + ReadAll(log_);
        } else {
          failure_ = "lexiweave_slowfs ended before mounting: " + ReadAll(log_);
        }
        return;
      }
      ::usleep(1000);
    }
    failure_ = "lexiweave_slowfs did not mount in 20 s: " + ReadAll(log_);
  }

  SlowMount(const SlowMount&) = delete;
  SlowMount& operator=(const SlowMount&) = delete;

  ~SlowMount() {
    if (pid_ <= 0) return;
    // Also when the mount was never seen: it may have come late.
    if (::umount2(dir_.c_str(), 0) != 0 && errno != EINVAL) ::umount2(dir_.c_str(), MNT_DETACH);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "lexiweave_slowfs went on after the unmount and was killed";
        return;
      }
      ::usleep(1000);
    }
    if (mounted_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ADD_FAILURE() << "lexiweave_slowfs ended with wait status " << status << ": "
                    << ReadAll(log_);
    }
  }

  bool mounted() const { return mounted_; }
  /// Why a mount cannot be staged here; empty when it could.
  const std::string& skip() const { return skip_; }
  /// Why the mount failed otherwise.
  const std::string& failure() const { return failure_; }

 private:
  // Read from the mount table, which never waits on the file system.
  bool Mounted() const {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      const std::size_t dash = line.find(" - ");
      if (point == dir_.string() && dash != std::string::npos &&
          line.compare(dash + 3, 5, "fuse.") == 0) {
        return true;
      }
    }
    return false;
  }

  fs::path dir_, log_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string skip_, failure_;
};

// Why this machine or user cannot mount the slow file system; empty when it
// can be tried.
std::string CannotMount() {
  if (g_program.slowfs.empty()) return "no slow file system given (--slowfs)";
  if (::geteuid() != 0) return "mounting the slow file system takes root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to mount FUSE with";
  return "";
}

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
