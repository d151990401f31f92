// What the Linux program does with the file system's odd corners: folders it
// may not list, files that are not files, outputs that are not files, runs
// side by side, the rights of the output it writes, and disks that refuse
// the output partway or only when it is flushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNotWine = "Linux file kinds and rights; the Wine suite has its own";

// A run past either limit has stalled or is reading without end.
constexpr int kStallSeconds = 20;
constexpr long kMemoryLimit = 1L << 30;

struct Guarded : Result {
  std::string killed;  ///< why the run was stopped; empty when it ended by itself
};

// Runs the native program in `cwd`, with `mask` as its umask when given,
// and kills it when it runs too long or holds too much memory, so that such
// a run fails its test instead of stalling the suite or exhausting the
// machine. Memory is watched, not limited: a sanitized program maps
// terabytes of address space at start.
Guarded RunGuarded(const fs::path& cwd, std::optional<mode_t> mask = std::nullopt) {
  Guarded run;
  char outName[] = "/tmp/lexiweave-e2e-out-XXXXXX";
  const int capture = ::mkstemp(outName);
  if (capture < 0) {
    run.killed = "no file for the console";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(capture, STDOUT_FILENO);
    if (mask) ::umask(*mask);
    ::execl(g_program.exe.c_str(), "lexiweave", static_cast<char*>(nullptr));
    _exit(127);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallSeconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    long size = 0, resident = 0;
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    statm >> size >> resident;
    if (resident * page > kMemoryLimit) {
      run.killed = "held more than " + std::to_string(kMemoryLimit >> 20) + " MiB";
    } else if (std::chrono::steady_clock::now() > deadline) {
      run.killed = "still running after " + std::to_string(kStallSeconds) + " s";
    }
    if (!run.killed.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = ReadAll(outName);
  ::close(capture);
  ::unlink(outName);
  return run;
}

struct stat LinkStat(const fs::path& p) {
  struct stat st = {};
  if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

struct stat Stat(const fs::path& p) {
  struct stat st = {};
  if (::stat(p.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// Every row gets a base directory of its own under the fixture, so that a
// kept fixture shows each.
class Posix : public TreeTest {
 protected:
  fs::path Base(const std::string& row) {
    const fs::path base = tree.root() / row;
    fs::create_directories(base);
    return base;
  }
};

// --- Folders that cannot be listed ---------------------------------------------

TEST_F(Posix, UnlistableSubFolderIsAFailureInItsPlaceAndTheRestIsMerged) {
  // uid 65534 reaches the rows through the fixture and writes the outputs.
  fs::permissions(tree.root(), fs::perms::all);
  const struct {
    const char* row;
    fs::perms mode;
  } rows[] = {
      {"no-rights", fs::perms::none},
      // May be entered and written, not read: only a listing is refused.
      {"write-and-search", fs::perms::owner_write | fs::perms::owner_exec |
                               fs::perms::group_write | fs::perms::group_exec |
                               fs::perms::others_write | fs::perms::others_exec},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const fs::path base = Base(r.row);
    fs::permissions(base, fs::perms::all);
    Write(base / "t1/a.csv", kHeader + "\nk1,n,e,t\n");
    Write(base / "t2/b.csv", kHeader + "\nhidden\n");
    Write(base / "t3/c.csv", kHeader + "\nk3,n,e,t\n");
    fs::permissions(base / "t2", r.mode);
    std::string skip;
    const std::optional<Result> run = RunUnprivileged(base, skip);
    if (!run) GTEST_SKIP() << skip;
    EXPECT_EQ(run->status, 1);
    if (g_program.wine()) {
      EXPECT_THAT(run->out, HasSubstr("读取表: " + ShownDir(base) + "t1/a.csv\n读文件异常: list " +
                                      ShownDir(base) + "./t2: "));
      EXPECT_THAT(run->out, HasSubstr("\n读取表: " + ShownDir(base) + "t3/c.csv\n"));
    } else {
      EXPECT_EQ(run->out, StartLine(base) + "读取表: " + ShownDir(base) + "t1/a.csv\n" +
                              "读文件异常: list " + ShownDir(base) + "./t2: Permission denied\n" +
                              "读取表: " + ShownDir(base) + "t3/c.csv\n");
    }
    EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kHeader + "\nk1,n,e,t\n\nk3,n,e,t\n");
  }
}

TEST_F(Posix, NativeUnlistableBaseFolderMergesNothingAndLeavesTheOutput) {
  if (g_program.wine()) {
    GTEST_SKIP() << "Wine starts a program whose folder it may not list in C:\\ instead";
  }
  // The worst case: read as empty, the base folder's good output would give
  // way to the bare header, and the run would call that a success.
  Write(tree.root() / "t/a.csv", kHeader + "\nk1,n,e,t\n");
  const std::string old = kHeader + "\ngood output of an earlier run\n";
  Write(tree.root() / "lexiweave.csv", old);
  // Writable by the runner, so that only the listing stands in the way.
  fs::permissions(tree.root() / "lexiweave.csv",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  const struct stat before = LinkStat(tree.root() / "lexiweave.csv");
  // May be entered and written, not read.
  fs::permissions(tree.root(), fs::perms::owner_write | fs::perms::owner_exec |
                                   fs::perms::group_write | fs::perms::group_exec |
                                   fs::perms::others_write | fs::perms::others_exec);
  std::string skip;
  const std::optional<Result> run = RunUnprivileged(tree.root(), skip);
  fs::permissions(tree.root(), fs::perms::all);
  if (!run) GTEST_SKIP() << skip;
  EXPECT_EQ(run->status, 1);
  EXPECT_EQ(run->out, StartLine(tree.root()) + "读文件异常: list " + ShownDir(tree.root()) +
                          "./: Permission denied\n");
  EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), old);
  const struct stat after = LinkStat(tree.root() / "lexiweave.csv");
  EXPECT_EQ(after.st_ino, before.st_ino) << "the output was replaced";
  EXPECT_THAT(Entries(tree.root()), ElementsAre("lexiweave.csv", "t"));
}

// --- Only regular files are tables ---------------------------------------------

TEST_F(Posix, NativeOnlyRegularFilesAreTables) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  enum Kind { kFifoWithWriter, kFifoAlone, kSocket, kLinkToZero, kCharDevice };
  const struct {
    const char* row;
    Kind kind;
  } rows[] = {
      // The writer has sent part of a table and holds the FIFO open.
      {"fifo-with-writer", kFifoWithWriter},
      {"fifo-alone", kFifoAlone},
      {"socket", kSocket},
      // Endless: read to its end, it would take all memory.
      {"link-to-dev-zero", kLinkToZero},
      {"char-device", kCharDevice},
  };
  std::string skipped;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const fs::path base = Base(r.row);
    Write(base / "t/a.csv", kHeader + "\nk1,n,e,t\n");
    Write(base / "t/z.csv", kHeader + "\nk2,n,e,t\n");
    const fs::path odd = base / "t/m.csv";
    int held = -1;
    switch (r.kind) {
      case kFifoWithWriter:
      case kFifoAlone:
        ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0) << std::strerror(errno);
        if (r.kind == kFifoWithWriter) {
          // Read and write, so that the open needs no reader.
          held = ::open(odd.c_str(), O_RDWR | O_CLOEXEC);
          ASSERT_GE(held, 0) << std::strerror(errno);
          const std::string part = kHeader + "\nhalf,of,a";
          ASSERT_EQ(::write(held, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        }
        break;
      case kSocket: {
        held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(held, 0) << std::strerror(errno);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(odd.string().size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, odd.c_str());
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        ASSERT_EQ(::listen(held, 1), 0);
        break;
      }
      case kLinkToZero:
        fs::create_symlink("/dev/zero", odd);
        break;
      case kCharDevice:
        if (::mknod(odd.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) {
          skipped += std::string(" ") + r.row + ": cannot make a device node (" +
                     std::strerror(errno) + "; needs root)";
          continue;
        }
        break;
    }
    const auto start = std::chrono::steady_clock::now();
    const Guarded run = RunGuarded(base);
    const auto took = std::chrono::steady_clock::now() - start;
    if (held >= 0) ::close(held);
    EXPECT_EQ(run.killed, "");
    EXPECT_LT(took, std::chrono::seconds(5)) << "the run did not go on at once";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n" +
                           "读文件异常: open " + ShownDir(base) + "./t/m.csv: not a regular file\n" +
                           "读取表异常: " + ShownDir(base) + "t/m.csv\n" +
                           "读取表: " + ShownDir(base) + "t/z.csv\n");
    EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kHeader + "\nk1,n,e,t\n\nk2,n,e,t\n");
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << skipped;
}

// --- An output that is not a regular file is written in place ----------------

TEST_F(Posix, NativeDeviceOutputIsWrittenInPlace) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  if (::geteuid() != 0) GTEST_SKIP() << "only root may make a device node";
  for (const bool link : {false, true}) {
    const std::string row = link ? "links-to-device" : "is-device";
    SCOPED_TRACE(row);
    const fs::path base = Base(row);
    Write(base / "t/a.csv", kHeader + "\nk1,n,e,t\n");
    // A null device: it takes every byte and keeps none.
    const fs::path device = base / (link ? "null" : "lexiweave.csv");
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
      GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
    }
    {
      const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) GTEST_SKIP() << "devices do not open here (nodev?): " << std::strerror(errno);
      ::close(fd);
    }
    if (link) fs::create_symlink("null", base / "lexiweave.csv");
    const Guarded run = RunGuarded(base);
    ASSERT_EQ(run.killed, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n");
    EXPECT_TRUE(S_ISCHR(LinkStat(device).st_mode)) << "the device was replaced";
    if (link) {
      EXPECT_TRUE(fs::is_symlink(base / "lexiweave.csv"));
      EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "null", "t"));
    } else {
      EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
    }
  }
}

// Reads a FIFO to its end, as `cat` would, in a thread of its own. Opened
// before the program starts, so that the program finds a reader waiting.
class FifoReader {
 public:
  explicit FifoReader(const fs::path& fifo)
      : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Loop(); });
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() { Finish(); }

  bool ok() const { return thread_.joinable(); }
  /// Once the program has exited: everything read.
  std::string Finish() {
    if (thread_.joinable()) {
      const char c = 0;
      (void)!::write(stop_[1], &c, 1);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int& s : stop_) {
      if (s >= 0) ::close(s);
      s = -1;
    }
    return got_;
  }
  /// Whether the reader met the end of the file, as when the writer closed it.
  bool sawEnd() const { return sawEnd_; }

 private:
  void Loop() {
    char buf[65536];
    bool stopping = false;
    while (true) {
      // Until a writer comes, the FIFO reports nothing: the end counts only
      // after someone opened it for writing.
      // Once told to stop, still asked without waiting, so that the end
      // is seen also behind data the program left unread.
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, stopping ? 0 : -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) stopping = true;
      const ssize_t k = ::read(fd_, buf, sizeof buf);
      if (k > 0) {
        got_.append(buf, static_cast<std::size_t>(k));
        continue;
      }
      if (k == 0 && (p[0].revents & POLLHUP) != 0) {
        sawEnd_ = true;
        break;
      }
      // Nothing more: the program has exited and never wrote, or is gone.
      if (stopping) break;
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::string got_;
  bool sawEnd_ = false;
};

TEST_F(Posix, NativeFifoOutputWithAReaderReceivesTheMergedBytes) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  for (const bool link : {false, true}) {
    const std::string row = link ? "links-to-fifo" : "is-fifo";
    SCOPED_TRACE(row);
    const fs::path base = Base(row);
    // Beyond a pipe's buffer, so that the writer must wait for the reader.
    std::string table = kHeader + "\n";
    std::string merged = kHeader + "\n";
    while (table.size() < 300 * 1024) {
      table += "key,name,text,,,文本\n";
      merged += "key,name,text文本\n";
    }
    Write(base / "t/a.csv", table);
    const fs::path fifo = base / (link ? "pipe" : "lexiweave.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    if (link) fs::create_symlink("pipe", base / "lexiweave.csv");
    FifoReader reader(fifo);
    ASSERT_TRUE(reader.ok()) << std::strerror(errno);
    const Guarded run = RunGuarded(base);
    const std::string got = reader.Finish();
    ASSERT_EQ(run.killed, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n");
    EXPECT_TRUE(got == merged) << "the reader got " << got.size() << " bytes of "
                               << merged.size() << ": \"" << got.substr(0, 40) << "\"…";
    EXPECT_TRUE(reader.sawEnd());
    EXPECT_TRUE(S_ISFIFO(LinkStat(fifo).st_mode)) << "the FIFO was replaced";
    if (link) {
      EXPECT_TRUE(fs::is_symlink(base / "lexiweave.csv"));
      EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "pipe", "t"));
    } else {
      EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
    }
  }
}

TEST_F(Posix, NativeFifoOutputWithoutAReaderFailsAtOnce) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  Write(tree.root() / "t/a.csv", kHeader + "\nk1,n,e,t\n");
  ASSERT_EQ(::mkfifo((tree.root() / "lexiweave.csv").c_str(), 0644), 0) << std::strerror(errno);
  const Guarded run = RunGuarded(tree.root());
  ASSERT_EQ(run.killed, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine(tree.root()) + "读取表: " + ShownDir(tree.root()) + "t/a.csv\n" +
                         "写文件异常: open " + ShownDir(tree.root()) +
                         "/lexiweave.csv: No such device or address\n");
  EXPECT_TRUE(S_ISFIFO(LinkStat(tree.root() / "lexiweave.csv").st_mode));
  EXPECT_THAT(Entries(tree.root()), ElementsAre("lexiweave.csv", "t"));
}

TEST_F(Posix, NativeFifoOutputStopsWhereATableFailsAfterPartOfItWasDelivered) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  if (g_program.shim.empty()) GTEST_SKIP() << "no fault shim given (--shim)";
  // What a reader of the FIFO was given cannot be taken back: the output
  // stops there, says so, and gives the reader nothing of the later tables.
  const fs::path base = tree.root();
  std::string big = kHeader + "\n";
  while (big.size() < (8u << 20)) big += "key,name,text,文本\n";
  Write(base / "t/a.csv", kHeader + "\nfirst,,,\n");
  Write(base / "t/b.csv", big);
  Write(base / "t/c.csv", kHeader + "\nlast,,,\n");
  const fs::path fifo = base / "lexiweave.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  FifoReader reader(fifo);
  ASSERT_TRUE(reader.ok()) << std::strerror(errno);
  const fs::path mark = tree.root() / "shim.mark";
  Background run(base, {"LD_PRELOAD=" + g_program.shim, "LEXIWEAVE_FAULT_READ=b.csv:6291456",
                        "LEXIWEAVE_FAULT_MARK=" + mark.string()});
  const int status = run.Wait();
  const std::string got = reader.Finish();
  if (!fs::exists(mark)) GTEST_SKIP() << "the shim did not reach the program's reads";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(run.Out(), StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n" +
                           "读文件异常: read " + ShownDir(base) + "./t/b.csv: Input/output error\n" +
                           "读取表异常: " + ShownDir(base) + "t/b.csv\n" +
                           "读取表: " + ShownDir(base) + "t/c.csv\n" +
                           "写文件异常: write " + ShownDir(base) + "/lexiweave.csv: part of " +
                           ShownDir(base) + "t/b.csv was delivered before its read failed, and "
                           "cannot be taken back; nothing more was written\n");
  const std::string before = kHeader + "\nfirst\n";
  EXPECT_TRUE(got.rfind(before + "\nkey,name,text,文本\n", 0) == 0) << got.substr(0, 60);
  EXPECT_GT(got.size(), before.size() + (1u << 20)) << "nothing of b.csv was delivered";
  EXPECT_EQ(got.find("last"), std::string::npos) << "a later table was delivered";
  EXPECT_TRUE(reader.sawEnd());
}

// --- Runs side by side ----------------------------------------------------------

TEST_F(Posix, NativeRunsSideBySideNeverReadATemporaryFile) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  // The output leads into a merged folder, so that its temporary file is
  // written where the other runs list tables; and each run merges the output
  // as a table too. Large enough that the writes overlap.
  std::string table = kHeader + "\n";
  while (table.size() < 2 * 1024 * 1024) table += "key,name,text,t\n";
  const std::string cleanTable = table.substr(kHeader.size());
  const std::string first = kHeader + "\nfirst,,,\n";
  const std::string cleanFirst = "\nfirst\n";
  // The output of the m-th run in a chain where each read the output of the
  // one before: the header, the table m times, then the first output's rows.
  auto afterRuns = [&](int m) {
    std::string out = kHeader;
    for (int i = 0; i < m; ++i) out += cleanTable;
    return out + cleanFirst;
  };
  constexpr int kRuns = 8;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path base = Base("round-" + std::to_string(round));
    Write(base / "t/a.csv", table);
    Write(base / "t/zz.csv", first);
    fs::create_symlink("t/zz.csv", base / "lexiweave.csv");

    struct Child {
      pid_t pid;
      fs::path out;
      int status = -1;
    };
    std::vector<Child> children;
    for (int i = 0; i < kRuns; ++i) {
      const fs::path out = tree.root() / ("console-" + std::to_string(round) + "-" +
                                          std::to_string(i) + ".txt");
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (::chdir(base.c_str()) != 0) _exit(126);
        ::dup2(fd, STDOUT_FILENO);
        ::alarm(kStallSeconds);  // a stalled run dies instead of the suite
        ::execl(g_program.exe.c_str(), "lexiweave", static_cast<char*>(nullptr));
        _exit(127);
      }
      ::close(fd);
      children.push_back({pid, out});
    }
    for (Child& c : children) {
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string expected = StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n" +
                                 "读取表: " + ShownDir(base) + "t/zz.csv\n";
    for (const Child& c : children) {
      const std::string out = ReadAll(c.out);
      EXPECT_EQ(c.status, 0) << out;
      EXPECT_THAT(out, Not(HasSubstr(".tmp")));
      EXPECT_EQ(out, expected);
    }
    const std::string result = ReadAll(base / "lexiweave.csv");
    int m = 0;
    for (int i = 1; i <= kRuns && m == 0; ++i) {
      if (result == afterRuns(i)) m = i;
    }
    EXPECT_NE(m, 0) << "the output (" << result.size() << " bytes) is no run's whole result; "
                    << "one run's is " << afterRuns(1).size() << " bytes, and each run before "
                    << "it adds " << cleanTable.size();
    EXPECT_TRUE(fs::is_symlink(base / "lexiweave.csv"));
    EXPECT_THAT(Entries(base / "t"), ElementsAre("a.csv", "zz.csv"));
    if (HasFailure()) break;
  }
}

// --- Rights of the output -------------------------------------------------------

TEST_F(Posix, NativeNewOutputModeFollowsTheUmask) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  const struct {
    mode_t umask;
    unsigned mode;
  } rows[] = {{022, 0644}, {002, 0664}, {077, 0600}, {000, 0666}};
  for (const auto& r : rows) {
    SCOPED_TRACE("umask " + Octal(r.umask));
    const fs::path base = Base("umask-" + Octal(r.umask));
    Write(base / "t/a.csv", kHeader + "\nk1,n,e,t\n");
    const Guarded run = RunGuarded(base, r.umask);
    ASSERT_EQ(run.killed, "");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kHeader + "\nk1,n,e,t\n");
    EXPECT_EQ(Octal(Stat(base / "lexiweave.csv").st_mode), Octal(r.mode));
  }
}

TEST_F(Posix, NativeReplacedOutputKeepsModeOwnerAndGroup) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  const bool root = ::geteuid() == 0;
  const struct {
    const char* row;
    unsigned mode;
    mode_t umask;
    bool owner;  // given to another owner and group first, which needs root
  } rows[] = {
      {"0640", 0640, 022, false},
      // The umask narrows a new file, never a kept mode.
      {"0666-under-umask-077", 0666, 077, false},
      {"0604", 0604, 022, false},
      {"0640-owned-by-12345:23456", 0640, 022, true},
  };
  std::string skipped;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    if (r.owner && !root) {
      skipped += std::string(" ") + r.row + " (needs root to give the file away)";
      continue;
    }
    const fs::path base = Base(r.row);
    // Whatever the suite's umask: in a folder others may write, another
    // user's output is not kept.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    Write(base / "t/a.csv", kHeader + "\nk1,n,e,t\n");
    const fs::path out = base / "lexiweave.csv";
    Write(out, "old output");
    if (r.owner) {
      ASSERT_EQ(::chown(out.c_str(), 12345, 23456), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::chmod(out.c_str(), r.mode), 0);
    const struct stat before = Stat(out);
    const Guarded run = RunGuarded(base, r.umask);
    ASSERT_EQ(run.killed, "");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ReadAll(out), kHeader + "\nk1,n,e,t\n");
    const struct stat after = Stat(out);
    EXPECT_EQ(Octal(after.st_mode), Octal(r.mode));
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << skipped;
}

TEST_F(Posix, NativeGroupIsKeptWhenTheOwnerCannotBe) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage an output of another owner";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
  std::string skip;
  const Program* program = ProgramForUnprivileged(skip);
  if (program == nullptr) GTEST_SKIP() << skip;
  constexpr gid_t kGroup = 23456;
  fs::permissions(tree.root(), fs::perms::all);
  if (!ReachableByUnprivileged(tree.root())) GTEST_SKIP() << "uid 65534 cannot enter " << tree.root();
  const struct {
    const char* row;
    bool member;  // whether the runner belongs to the output's group
  } rows[] = {
      {"runner-in-group", true},
      // Neither can be kept: the run still succeeds, with a file of its own.
      {"runner-not-in-group", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const fs::path base = Base(r.row);
    fs::permissions(base, fs::perms::all);
    Write(base / "t/a.csv", kHeader + "\nk1,n,e,t\n");
    const fs::path out = base / "lexiweave.csv";
    Write(out, "old output");
    ASSERT_EQ(::chown(out.c_str(), 0, kGroup), 0) << std::strerror(errno);
    // Writable by the group and by others, so that either runner may replace it.
    ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534"};
    argv.push_back(r.member ? "--groups=" + std::to_string(kGroup) : "--clear-groups");
    argv.insert(argv.end(), {"--", "bash", "-c", "exec -a lexiweave \"$0\"", program->exe});
    const Result run = RunProcess(argv, base);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ReadAll(out), kHeader + "\nk1,n,e,t\n");
    const struct stat after = Stat(out);
    EXPECT_EQ(Octal(after.st_mode), "0666");
    EXPECT_EQ(after.st_gid, r.member ? kGroup : 65534u);
  }
}

// --- Disks that refuse the output ----------------------------------------------

// Rows with ",,," to clean, and what the merge makes of each.
const std::string kRow = "key,name,text,,,文本\n";
const std::string kCleanRow = "key,name,text文本\n";

std::string TableOf(std::size_t rows) {
  std::string table = kHeader + "\n";
  table.reserve(table.size() + rows * kRow.size());
  for (std::size_t i = 0; i < rows; ++i) table += kRow;
  return table;
}

// A table of TableOf(rows) once merged: its header goes, the header's line
// break stays.
std::size_t CleanedSize(std::size_t rows) { return 1 + rows * kCleanRow.size(); }

const std::string kOldOutput(300 * 1024, 'o');

// Keeps `text` outside the base folder and links it in as `rel`, so that on
// a small disk only the output needs room.
void PutOutside(const TempTree& tree, const fs::path& base, const std::string& rel,
                const std::string& text) {
  tree.Put("outside/" + rel, text);
  fs::create_directories((base / rel).parent_path());
  fs::create_symlink(tree.root() / "outside" / rel, base / rel);
}

TEST_F(Posix, NativeWriteFailingMidwayStopsTheWritingNotTheWalk) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  const fs::path base = tree.root() / "small";
  SmallDisk disk(base, 1024 * 1024);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  const std::size_t kRows = (1 << 20) / kRow.size();  // about 1 MiB each
  // The room runs out early in the first folder; the rest of it, and the
  // second folder with a short table, are still to be walked after that.
  const struct {
    const char* rel;
    const char* text;  // when not a table of kRows
  } tables[] = {
      {"a/t1.csv", nullptr}, {"a/t2.csv", nullptr}, {"a/t3.csv", nullptr},
      {"b/t4.csv", nullptr}, {"b/t5.csv", "short"}, {"b/t6.csv", nullptr},
  };
  std::string expected = StartLine(base);
  for (const auto& t : tables) {
    PutOutside(tree, base, t.rel, t.text != nullptr ? t.text : TableOf(kRows));
    expected += std::string(t.text != nullptr ? "读取表异常: " : "读取表: ") + ShownDir(base) +
                t.rel + "\n";
  }
  expected += "写文件异常: write " + ShownDir(base) + "/lexiweave.csv: No space left on device\n";
  Write(base / "lexiweave.csv", kOldOutput);
  struct statvfs room = {};
  ASSERT_EQ(::statvfs(base.c_str(), &room), 0) << std::strerror(errno);
  const std::uint64_t left = std::uint64_t{room.f_bavail} * room.f_frsize;
  // The program gathers its output before each write, up to 1 MiB.
  ASSERT_LT(left + (1 << 20), kHeader.size() + 3 * CleanedSize(kRows))
      << "the failing write could come after folder a";

  const Guarded run = RunGuarded(base);
  ASSERT_EQ(run.killed, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, expected);
  const std::string now = ReadAll(base / "lexiweave.csv");
  EXPECT_TRUE(now == kOldOutput) << "the old output has " << now.size() << " bytes now";
  EXPECT_THAT(Entries(base), ElementsAre("a", "b", "lexiweave.csv"));
  EXPECT_THAT(Entries(base / "a"), ElementsAre("t1.csv", "t2.csv", "t3.csv"));
  EXPECT_THAT(Entries(base / "b"), ElementsAre("t4.csv", "t5.csv", "t6.csv"));
}

// An ext4 file system on a loop device whose image lies, sparse, on a tmpfs
// far smaller than the file system. Once the tmpfs is full, write() still
// succeeds, as ext4 has room, but writing back a block the image never held
// fails: a failure that only a flush can report.
class ThinDisk {
 public:
  ThinDisk(const fs::path& dir, std::size_t room, std::size_t size);
  ThinDisk(const ThinDisk&) = delete;
  ThinDisk& operator=(const ThinDisk&) = delete;
  ~ThinDisk() { Unmount(); }

  /// Empty when mounted, else why not.
  const std::string& why() const { return why_; }
  /// Where the ext4 is mounted.
  const fs::path& root() const { return mnt_; }
  /// Writes what the ext4 holds so far to the image, then takes all the room
  /// left on the tmpfs. Empty, or what went wrong.
  std::string Fill();
  /// Mounts the image again, read-only, on a fresh loop device: what is read
  /// then comes from the image, not from a cache of the pages the run wrote.
  std::string Remount();

 private:
  std::string Mount(bool readOnly);
  void Unmount();

  fs::path roomDir_, image_, mnt_;
  SmallDisk room_;
  std::string dev_;
  bool mounted_ = false;
  std::string why_;
};

ThinDisk::ThinDisk(const fs::path& dir, std::size_t room, std::size_t size)
    : roomDir_(dir / "room"), image_(roomDir_ / "ext4.img"), mnt_(dir / "ext4"),
      room_(roomDir_, room) {
  for (const std::string tool : {"losetup", "mkfs.ext4"}) {
    if (std::system(("command -v " + tool + " >/dev/null").c_str()) != 0) {
      why_ = "no " + tool;
      return;
    }
  }
  if (!room_.why().empty()) {
    why_ = room_.why();
    return;
  }
  std::ofstream(image_, std::ios::binary).close();
  fs::resize_file(image_, size);
  // No journal, whose commits would need blocks of their own and, failing,
  // turn the file system read-only; inode tables made at once, so that no
  // background thread writes into the image while the test runs.
  const Result made = RunProcess({"mkfs.ext4", "-q", "-F", "-N", "64", "-O", "^has_journal", "-E",
                                  "lazy_itable_init=0", image_.string()},
                                 "/");
  if (made.status != 0) {
    why_ = "mkfs.ext4 failed on " + image_.string();
    return;
  }
  fs::create_directories(mnt_);
  why_ = Mount(false);
}

std::string ThinDisk::Mount(bool readOnly) {
  std::vector<std::string> argv = {"losetup", "-f", "--show"};
  if (readOnly) argv.push_back("-r");
  argv.push_back(image_.string());
  const Result attached = RunProcess(argv, "/");
  if (attached.status != 0 || attached.out.empty()) return "cannot set up a loop device";
  dev_ = attached.out.substr(0, attached.out.find('\n'));
  // A metadata error ext4 may meet on the way must not make it read-only,
  // which would fail the run for another reason.
  if (::mount(dev_.c_str(), mnt_.c_str(), "ext4", readOnly ? MS_RDONLY : 0, "errors=continue") !=
      0) {
    return std::string("cannot mount ext4 from ") + dev_ + ": " + std::strerror(errno);
  }
  mounted_ = true;
  return "";
}

void ThinDisk::Unmount() {
  if (mounted_ && ::umount(mnt_.c_str()) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
  mounted_ = false;
  if (!dev_.empty()) RunProcess({"losetup", "-d", dev_}, "/");
  dev_.clear();
}

std::string ThinDisk::Fill() {
  const int dir = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::syncfs(dir) == 0;
  if (dir >= 0) ::close(dir);
  if (!synced) return std::string("syncfs: ") + std::strerror(errno);
  const fs::path filler = roomDir_ / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("filler: ") + std::strerror(errno);
  const std::string zeros(1 << 16, '\0');
  while (::write(fd, zeros.data(), zeros.size()) > 0) {
  }
  const int err = errno;
  ::close(fd);
  if (err != ENOSPC) return std::string("filling the tmpfs: ") + std::strerror(err);
  struct statvfs room = {};
  if (::statvfs(roomDir_.c_str(), &room) != 0 || room.f_bavail != 0) {
    return "the tmpfs still has room";
  }
  return "";
}

std::string ThinDisk::Remount() {
  Unmount();
  return Mount(true);
}

TEST_F(Posix, NativeFailedFlushKeepsTheOldOutputOnTheDisk) {
  if (g_program.wine()) GTEST_SKIP() << kNotWine;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and set up a loop device";
  ThinDisk disk(tree.root() / "thin", 4 << 20, 64 << 20);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  const fs::path base = disk.root() / "base";
  // About 21 MiB merged: more than the program lets run ahead of the disk
  // before it starts writeback, and far more than the tmpfs has.
  const std::size_t kRows = (12 << 20) / kRow.size();
  std::string expected = StartLine(base);
  for (const char* rel : {"t/a.csv", "t/b.csv"}) {
    PutOutside(tree, base, rel, TableOf(kRows));
    expected += "读取表: " + ShownDir(base) + rel + "\n";
  }
  expected += "写文件异常: flush " + ShownDir(base) + "/lexiweave.csv: ";
  Write(base / "lexiweave.csv", kOldOutput);
  ASSERT_EQ(disk.Fill(), "");

  const Guarded run = RunGuarded(base);
  ASSERT_EQ(run.killed, "");
  EXPECT_EQ(run.status, 1);
  // The loop device passes the tmpfs's ENOSPC on; some kernels make it an
  // I/O error.
  EXPECT_THAT(run.out, AnyOf(expected + "No space left on device\n",
                             expected + "Input/output error\n"));
  ASSERT_EQ(disk.Remount(), "");
  const std::string now = ReadAll(base / "lexiweave.csv");
  // Zeros are blocks whose writeback failed, read back from the image's holes.
  EXPECT_TRUE(now == kOldOutput) << "on the disk, the old output has " << now.size()
                                 << " bytes now, " << std::count(now.begin(), now.end(), '\0')
                                 << " of them zero";
  EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
}

}  // namespace
}  // namespace e2e
