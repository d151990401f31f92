// The walk as another user on the machine would try it: a folder swapped
// for a link after it was listed, names that would drive a terminal, and a
// base folder deeper than a path may be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/pty.h"
#include "tests/e2e/tree.h"
#include "tests/sanitizers.h"

namespace e2e {
namespace {

// The program of a sanitized build is sanitized too; its runtime opens a
// pipe of its own to look at an object behind a virtual call, which a low
// limit on descriptors refuses it.
constexpr bool kSanitized = LEXIWEAVE_ASAN;

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kDeadline = 60;

class Walk : public TreeTest {};

// The native program started in `cwd` (by a name without "/", so that the
// folder it runs in is its base), with a pipe of one page as its standard
// output: once it has printed a page ahead of the reader, it waits.
class PipedRun {
 public:
  PipedRun(const fs::path& cwd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why_ = std::string("pipe2: ") + std::strerror(errno);
      return;
    }
    out_ = fds[0];
    // Else the run would print everything ahead of the reader, and not wait.
    if (::fcntl(fds[0], F_SETPIPE_SZ, 4096) < 0) {
      why_ = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
      ::close(fds[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(kRunLimitSeconds);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      ::dup2(fds[1], STDOUT_FILENO);
      ::execlp("bash", "bash", "-c", "exec -a lexiweave \"$0\"", g_program.exe.c_str(), nullptr);
      _exit(127);
    }
    ::close(fds[1]);
  }
  ~PipedRun() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && status_ == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Why the run could not be staged; empty when it runs.
  const std::string& why() const { return why_; }
  // Reads until `text` was printed, or to the end.
  bool ReadUntil(const std::string& text) {
    while (printed.find(text) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Reads to the end; the exit status.
  int Finish() {
    while (ReadSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 256;
    return status_;
  }
  std::string printed;

 private:
  bool ReadSome() {
    char buf[256];
    const ssize_t k = ::read(out_, buf, sizeof buf);
    if (k <= 0) return false;
    printed.append(buf, static_cast<std::size_t>(k));
    return true;
  }

  std::string why_;
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// A sub-folder swapped for a link to the runner's private folder while the
// run reads an earlier folder: the folder is opened once, without following
// a link, so nothing behind the link is listed, read or named.
TEST_F(Walk, NativeFolderSwappedForALinkAfterTheListingIsNotWalkedInto) {
  if (g_program.wine()) GTEST_SKIP() << "Linux links and owners; Wine cannot stage a junction";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the link to another user (lchown)";
  const fs::path base = tree.root() / "base";
  const fs::path hidden = tree.root() / "private";
  // More tables before it than the run reads ahead and prints into a page.
  const std::string table = kHeader + "\nk,n,e,t\n";
  for (int i = 0; i < 600; ++i) {
    std::string name = "t";
    name.append(std::to_string(1000 + i)).append(".csv");
    Write(base / "a" / name, table);
  }
  // And more folders than are listed ahead of the one in hand.
  for (const char* between : {"a0", "a1", "a2", "a3", "a4", "a5"}) Write(base / between / "x.csv", table);
  Write(base / "b/b.csv", kHeader + "\nkb,n,e,t\n");
  Write(hidden / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY----- secret-2f9a\n");
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(base.c_str(), 01777), 0);

  PipedRun run(base);
  ASSERT_EQ(run.why(), "");
  ASSERT_TRUE(run.ReadUntil("读取表: ")) << run.printed;
  // Another user's work, while the run waits on its console.
  fs::rename(base / "b", base / ".b-old");
  ASSERT_EQ(::symlink(hidden.c_str(), (base / "b").c_str()), 0);
  ASSERT_EQ(::lchown((base / "b").c_str(), 65534, 65534), 0);
  EXPECT_EQ(run.Finish(), 1);
  EXPECT_THAT(run.printed, Not(HasSubstr("id_ed25519")));
  EXPECT_THAT(run.printed, HasSubstr("读文件异常: list " + ShownDir(base) +
                                     "./b: a link stands where a folder was listed: not walked "
                                     "into\n"));
  EXPECT_THAT(ReadAll(base / "lexiweave.csv"), Not(HasSubstr("secret-2f9a")));
}

// On a terminal, and on a Windows console, a name's control characters are
// spelt out, so that no name retitles or clears the terminal or starts a line
// that reads like another; into a file the lines stay byte for byte. Windows
// names may hold DEL and the C1 controls (U+0080 to U+009F, CSI among them,
// which some terminals obey).
TEST_F(Walk, NamesOnATerminalAreSpeltOutAndIntoAFileStayAsTheyAre) {
  struct Name {
    std::string name;
    std::string shown;
  };
  const std::vector<Name> linuxNames = {{"a\x1b]0;pwned\x07.csv", "a\\x1b]0;pwned\\x07.csv"},
                                        {"b\x1b[2J.csv", "b\\x1b[2J.csv"},
                                        {"c\n读取表: forged.csv", "c\\n读取表: forged.csv"}};
  const std::vector<Name> windowsNames = {{"a\x7f.csv", "a\\x7f.csv"},
                                          {"b\xc2\x85.csv", "b\\xc2\\x85.csv"},
                                          {"c\xc2\x9b" "2J.csv", "c\\xc2\\x9b" "2J.csv"}};
  const std::vector<std::string> linuxControls = {"\x1b", "\x07"};
  const std::vector<std::string> windowsControls = {"\x7f", "\xc2\x85", "\xc2\x9b"};
  const bool wine = g_program.wine();
  const std::vector<Name>& names = wine ? windowsNames : linuxNames;
  const std::vector<std::string>& controls = wine ? windowsControls : linuxControls;
  for (const Name& n : names) tree.Put("t/" + n.name, kHeader + "\nk,n,e,t\n");

  // Under Wine with standard input from elsewhere: the console is not the
  // program's own, and the run does not wait.
  const std::vector<std::string> onWine = {"env", "LC_ALL=C.UTF-8", "wine", g_program.exe};
  const std::vector<std::string> onLinux = {"bash", "-c", "exec -a lexiweave \"$0\"",
                                            g_program.exe};
  PtyRun terminal(wine ? onWine : onLinux, tree.root(), wine ? "/dev/null" : "");
  ASSERT_EQ(terminal.why(), "");
  EXPECT_EQ(terminal.Wait(kDeadline), 0) << terminal.shown();
  for (const std::string& control : controls) {
    EXPECT_EQ(terminal.raw().find(control), std::string::npos) << terminal.raw();
  }
  std::string want = StartLine(tree.root());
  for (const Name& n : names) want += "读取表: " + Shown("t/" + n.shown) + "\n";
  EXPECT_EQ(terminal.shown(), want);

  const Result file = RunTool(tree.root(), wine ? "lexiweave.exe" : "lexiweave");
  EXPECT_EQ(file.status, 0);
  want = StartLine(tree.root());
  for (const Name& n : names) want += "读取表: " + Shown("t/" + n.name) + "\n";
  EXPECT_EQ(file.out, want);
}

// The check's lines are read by scripts: its first line, the base folder,
// is spelt out like its findings into a file too, so that a folder's name
// cannot forge a finding or the summary.
TEST_F(Walk, NativeCheckSpellsOutTheBaseFolderIntoAFileToo) {
  if (g_program.wine()) GTEST_SKIP() << "Windows names cannot hold control characters";
  const std::string name = "base\n检查结果: 0 个表\u2028x";
  tree.Put(name + "/t/1.csv", kHeader + "\nk,n,e,t\n");
  const Result run = RunWithArguments(tree.root() / name, "lexiweave", {"--check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "项目路径: " + ShownDir(tree.root()) +
                         "base\\n检查结果: 0 个表\\xe2\\x80\\xa8x/\n检查结果: 1 个表, 1 行, 问题 0 处, "
                         "en 或 tc 为空 0 行\n");
}

// A base folder far deeper than the 4,096 bytes a path may have in one
// call is merged like any other.
TEST_F(Walk, NativeBaseFolderDeeperThanAPathMayBeIsMergedByteForByte) {
  if (g_program.wine()) GTEST_SKIP() << "the Linux limit; the .exe hands every path over whole";
  std::vector<std::string> steps;
  std::size_t length = tree.root().string().size();
  for (int i = 0; length <= 4400; ++i) {
    steps.push_back(std::string(200, 'd') + std::to_string(i));
    length += 1 + steps.back().size();
  }
  // Made a step at a time, as nothing takes the whole path in one call.
  int at = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (const std::string& step : steps) {
    ASSERT_EQ(::mkdirat(at, step.c_str(), 0755), 0) << std::strerror(errno);
    const int next = ::openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  const std::string tables[][2] = {{"a", "mark,name,en,tc\nk1,,,\n"}, {"b", "mark,name,en,tc\r\nk2,n,e,t\r\n"}};
  for (const auto& [folder, text] : tables) {
    ASSERT_EQ(::mkdirat(at, folder.c_str(), 0755), 0);
    const int fd = ::openat(at, (folder + "/1.csv").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // Started in the deep folder through its descriptor, which no path
  // length limits, by a name without "/", so that it is the base.
  const Result run = RunProcess({"lexiweave"}, "/proc/self/fd/" + std::to_string(at), -1, g_program.exe);
  EXPECT_EQ(run.status, 0) << run.out;
  std::string deep = tree.root().string();
  for (const std::string& step : steps) deep += "/" + step;
  EXPECT_EQ(run.out, "项目路径: " + deep + "/\n读取表: " + deep + "/a/1.csv\n读取表: " + deep + "/b/1.csv\n");
  const int fd = ::openat(at, "lexiweave.csv", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string merged(4096, '\0');
  const ssize_t n = ::read(fd, merged.data(), merged.size());
  ::close(fd);
  ::close(at);
  merged.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(merged, "mark,name,en,tc\nk1\n\r\nk2,n,e,t\r\n");
  // Left for `rm`, which walks a folder at a time, not for the fixture's
  // own removal, which would stop at the limit.
  if (!HasFailure()) {
    (void)std::system(("rm -rf -- '" + (tree.root() / steps[0]).string() + "'").c_str());
  }
}

// Runs the native program in `cwd` with `args`, its standard output caught;
// with `noRing`, in a process that the system refuses io_uring, as a
// container's seccomp profile does; with `files`, with at most that many
// descriptors (ulimit -n), four of them held from the start.
Result RunMaybeWithoutRing(const fs::path& cwd, const std::vector<std::string>& args, bool noRing,
                           rlim_t files = 0) {
  std::vector<std::string> argv = {"lexiweave"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto refuseRing = [noRing, files] {
    if (files != 0) {
      // As a build script may start it: with a few descriptors of its own
      // left open, which count against the limit; those of the tests'
      // own starters (ctest's among them) are not the program's to count.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      for (int k = 0; k < 4; ++k) {
        if (::dup(STDERR_FILENO) < 0) return false;
      }
      const rlimit limit = {files, files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    }
    if (!noRing) return true;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
  };
  return RunProcess(argv, cwd, -1, g_program.exe, kRunLimitSeconds,
                    noRing || files != 0 ? std::function<bool()>(refuseRing) : nullptr);
}

// Why this Linux opens no table through io_uring, so that the program uses
// threads either way: no io_uring at all (refused, or disabled), or one
// without the operations of a table (before 5.6). Empty when it has them.
std::string NoRingHere() {
  io_uring_params params = {};
  const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 1, &params));
  if (ring < 0) return std::string("io_uring_setup: ") + std::strerror(errno);
  constexpr unsigned kOps = 256;
  std::vector<char> buf(sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op), '\0');
  auto* probe = reinterpret_cast<io_uring_probe*>(buf.data());
  const long probed = ::syscall(__NR_io_uring_register, ring, IORING_REGISTER_PROBE, probe, kOps);
  ::close(ring);
  if (probed < 0) return "io_uring without a probe of its operations (Linux before 5.6)";
  for (const unsigned op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE}) {
    if (op > probe->last_op || (probe->ops[op].flags & IO_URING_OP_SUPPORTED) == 0) {
      return "io_uring without the opens, reads and closes of tables";
    }
  }
  return "";
}

// Where the system refuses io_uring, threads read the tables: the same
// bytes, lines and status as through the ring, for a merge and a check.
TEST_F(Walk, NativeWithoutTheRingTheRunIsTheSame) {
  if (g_program.wine()) GTEST_SKIP() << "io_uring is the Linux program's";
  if (!g_program.ring) GTEST_SKIP() << "built without liburing: threads read the tables either way";
  if (const std::string why = NoRingHere(); !why.empty()) {
    GTEST_SKIP() << "threads read the tables here either way: " << why;
  }
  std::string big;
  for (int i = 0; big.size() < (5u << 20); ++i) {
    big.append("k").append(std::to_string(i)).append(",n,,,e,t\n");
  }
  tree.Put("a/1.csv", kHeader + "\nk1,n,e,t\n");
  tree.Put("a/2.csv", kHeader + "\r\nk2,,,\r\n");
  tree.Put("a/short", "k,n,e,t");
  tree.Put("b/big.csv", kHeader + "\n" + big);
  tree.Put("b/mid.csv", kHeader + "\n" + big.substr(0, 100000));
  tree.Put("b/nul.csv", std::string("mark,name,en,tc\nk\0,n,e,t\n", 25));
  fs::create_directories(tree.root() / "b/dir");
  ASSERT_EQ(::mkfifo((tree.root() / "b/fifo").c_str(), 0644), 0);
  fs::create_symlink("1.csv", tree.root() / "a/link.csv");
  fs::create_symlink("/dev/zero", tree.root() / "b/zero");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    SCOPED_TRACE(args.empty() ? "merge" : "check");
    const Result ring = RunMaybeWithoutRing(tree.root(), args, false);
    const std::string merged = tree.Get("lexiweave.csv");
    fs::remove(tree.root() / "lexiweave.csv");
    const Result threads = RunMaybeWithoutRing(tree.root(), args, true);
    EXPECT_EQ(ring.status, 1);
    EXPECT_EQ(threads.status, ring.status);
    EXPECT_EQ(threads.out, ring.out);
    EXPECT_THAT(ring.out, HasSubstr("b/big.csv"));
    if (args.empty()) {
      EXPECT_TRUE(tree.Get("lexiweave.csv") == merged);
    }
  }
}

// With few descriptors to spare (ulimit -n 16), every table of a large tree
// is read, through the ring and through threads: a run keeps fewer tables
// in flight, and leaves none out; the check, which reads tables again to
// tell a mark defined twice, finds every one.
TEST_F(Walk, NativeFewDescriptorsStillMergeEveryTable) {
  if (g_program.wine()) GTEST_SKIP() << "the Linux limit on descriptors";
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe for each check of a "
                    "virtual call), which ulimit -n 16 refuses it; the plain build runs this";
  }
  std::string want = kHeader;
  for (int folder = 0; folder < 20; ++folder) {
    for (int table = 0; table < 1000; ++table) {
      char name[32];
      std::snprintf(name, sizeof name, "f%02d/%04d.csv", folder, table);
      // The last folder defines again the marks of the first.
      std::string row = "\nk";
      row.append(std::to_string(folder == 19 ? table : folder * 1000 + table)).append(",n,e,t\n");
      tree.Put(name, kHeader + row);
      want += row;
    }
  }
  for (const bool noRing : {false, true}) {
    SCOPED_TRACE(noRing ? "threads" : "ring, where the system offers it");
    const Result run = RunMaybeWithoutRing(tree.root(), {}, noRing, 16);
    EXPECT_EQ(run.status, 0) << run.out.substr(0, 2000);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 20001) << run.out.substr(0, 2000);
    EXPECT_EQ(run.out.find("异常"), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_TRUE(tree.Get("lexiweave.csv") == want);
    fs::remove(tree.root() / "lexiweave.csv");
    const Result check = RunMaybeWithoutRing(tree.root(), {"--check"}, noRing, 16);
    EXPECT_EQ(check.status, 1);
    EXPECT_THAT(check.out, HasSubstr("检查结果: 20000 个表, 20000 行, 问题 1000 处"));
    EXPECT_EQ(check.out.find("异常"), std::string::npos) << check.out.substr(0, 2000);
  }
}

}  // namespace
}  // namespace e2e
