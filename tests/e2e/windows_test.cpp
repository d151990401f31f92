// What the Windows program does with Windows paths and other programs' files,
// under Wine: the volume of the path it was started by, names the system
// would read as devices, files that are not files, and files held open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Past this a run has stalled, on a device it reads say, and fails its test
// instead of holding up the suite; Wine alone may take seconds to start.
constexpr int kStallSeconds = 60;

struct Guarded : Result {
  std::string killed;  ///< why the run was stopped; empty when it ended by itself
};

// Runs the .exe in `cwd` as RunTool does, with nothing on standard input,
// and kills it once it runs past kStallSeconds. The Windows process is not
// the launcher's child as Linux sees it, so it is found by a mark in its
// environment.
Guarded RunGuarded(const fs::path& cwd, const std::string& arg0 = "lexiweave.exe") {
  Guarded run;
  const fs::path cmd = TempLaunchFile(arg0);
  char outName[] = "/tmp/lexiweave-e2e-out-XXXXXX";
  const int capture = ::mkstemp(outName);
  if (cmd.empty() || capture < 0) {
    run.killed = "no temporary files for the run";
    if (!cmd.empty()) fs::remove(cmd);
    if (capture >= 0) ::unlink(outName);
    return run;
  }
  const std::string mark = "LEXIWEAVE_E2E_RUN=" + cwd.string();
  const std::string cmdPath = WinePath(cmd);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(capture, STDOUT_FILENO);
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, STDIN_FILENO);
    ::putenv(const_cast<char*>(mark.c_str()));
    ::execlp("wine", "wine", g_program.helper.c_str(), "launch", cmdPath.c_str(),
             static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallSeconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        run.killed = "still running after " + std::to_string(kStallSeconds) + " s";
        const pid_t victim = FindMarkedWindowsProcess(mark);
        if (victim > 0) ::kill(victim, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    if (run.killed.empty() && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  run.out = ReadAll(outName);
  ::close(capture);
  ::unlink(outName);
  fs::remove(cmd);
  return run;
}

// Maps a spare drive letter to a folder in the suite's Wine prefix while it
// lives, so that a drive's root can be a fixture instead of "/".
class SpareDrive {
 public:
  explicit SpareDrive(const fs::path& dir) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) {
      why_ = "WINEPREFIX is not set";
      return;
    }
    const fs::path devices = fs::path(prefix) / "dosdevices";
    for (char c = 'y'; c >= 'm'; --c) {
      link_ = devices / (std::string(1, c) + ":");
      if (::symlink(dir.c_str(), link_.c_str()) == 0) {
        letter_ = static_cast<char>(std::toupper(c));
        return;
      }
      if (errno != EEXIST) break;
    }
    why_ = "no spare drive letter in " + devices.string() + ": " + std::strerror(errno);
  }
  SpareDrive(const SpareDrive&) = delete;
  SpareDrive& operator=(const SpareDrive&) = delete;
  ~SpareDrive() {
    if (letter_ != 0) ::unlink(link_.c_str());
  }
  /// The drive letter, or 0 with why() saying why there is none.
  char letter() const { return letter_; }
  const std::string& why() const { return why_; }

 private:
  fs::path link_;
  char letter_ = 0;
  std::string why_;
};

class Wine : public TreeTest {
 protected:
  void SetUp() override {
    if (!g_program.wine()) GTEST_SKIP() << "Windows paths and sharing, for the .exe under Wine";
  }
};

// --- The volume of the path the program was started by -------------------------

TEST_F(Wine, FirstArgumentKeepsItsVolume) {
  const fs::path tools = tree.root() / "tools";
  Write(tools / "t/a.csv", kHeader + "\ntools,,,\n");
  std::string slashRoot = WinePath(tree.root());  // Z:/tmp/lexiweave-e2e-…
  for (char& c : slashRoot) {
    if (c == '\\') c = '/';
  }
  // One ".." more than there are folders above the fixture: where ".." may
  // eat the drive, the path turns relative to the working directory.
  const fs::path above = tree.root().relative_path();
  std::string up = "../";
  for (auto it = above.begin(); it != above.end(); ++it) up += "../";
  const std::string extended = R"(\\?\)" + WinePath(tools);
  const struct {
    std::string arg0;
    std::string shown;
  } cases[] = {
      {slashRoot + "/" + up + slashRoot.substr(3) + "/tools/lexiweave.exe", ShownDir(tools)},
      // As when a caller passes the program's extended path with a "/" in it.
      {extended + "/lexiweave.exe", extended + "/"},
      {extended + "//./lexiweave.exe", extended + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg0);
    fs::remove(tools / "lexiweave.csv");
    const Result run = RunTool(tree.root(), c.arg0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "项目路径: " + c.shown + "\n读取表: " + c.shown + "t/a.csv\n");
    EXPECT_EQ(ReadAll(tools / "lexiweave.csv"), kHeader + "\ntools\n");
  }
}

TEST_F(Wine, DriveRootStaysTheRoot) {
  // The drive is the fixture's "drive" folder, and the run starts in its
  // "sub" folder: "D:" alone would be that working directory, not the root.
  const fs::path drive = tree.root() / "drive";
  Write(drive / "t/a.csv", kHeader + "\nroot,,,\n");
  fs::create_directories(drive / "sub");
  const SpareDrive mapped(drive);
  if (mapped.letter() == 0) GTEST_SKIP() << mapped.why();
  const std::string d(1, mapped.letter());
  const std::string shown = d + R"(:\/)";
  for (const std::string& arg0 : {d + ":/lexiweave.exe", d + ":/sub/../../lexiweave.exe"}) {
    SCOPED_TRACE(arg0);
    fs::remove(drive / "lexiweave.csv");
    const Result run = RunTool(drive / "sub", arg0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "项目路径: " + shown + "\n读取表: " + shown + "t/a.csv\n");
    EXPECT_EQ(ReadAll(drive / "lexiweave.csv"), kHeader + "\nroot\n");
    EXPECT_FALSE(fs::exists(drive / "sub/lexiweave.csv"));
  }
}

// --- Every listed name opens what was listed -------------------------------------

TEST_F(Wine, TablesNamedLikeDevicesAreReadAsTheFilesTheyAre) {
  // In the short form these would be the serial port (whose read may wait
  // forever), the console, NUL, and names that lost their last dot or blank.
  const std::vector<std::string> names = {"AUX.csv", "COM1.txt", "CON", "NUL", "a.", "b "};
  std::string lines = StartLine(tree.root());
  std::string merged = kHeader;
  for (const std::string& name : names) {
    Write(tree.root() / "t" / name, kHeader + "\nthe file " + name + "\n");
    lines += "读取表: " + Shown("t/" + name) + "\n";
    merged += "\nthe file " + name + "\n";
  }
  const Guarded run = RunGuarded(tree.root());
  ASSERT_EQ(run.killed, "") << run.out;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, lines);
  EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), merged);
}

TEST_F(Wine, OnlyDiskFilesAreTables) {
  Write(tree.root() / "t/a.csv", kHeader + "\nk1,n,e,t\n");
  Write(tree.root() / "t/z.csv", kHeader + "\nk2,n,e,t\n");
  // To Windows a FIFO is a pipe and /dev/null a character device. The
  // FIFO's writer has sent part of a table and holds it open.
  const fs::path fifo = tree.root() / "t/m.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  const std::string part = kHeader + "\nhalf,of,a";
  ASSERT_EQ(::write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  fs::create_symlink("/dev/null", tree.root() / "t/n.csv");
  const Guarded run = RunGuarded(tree.root());
  ::close(writer);
  ASSERT_EQ(run.killed, "") << run.out;
  EXPECT_EQ(run.status, 1);
  std::string want = StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n";
  for (const std::string name : {"m.csv", "n.csv"}) {
    want += "读文件异常: open " + Shown("./t/" + name) + ": not a regular file\n";
    want += "读取表异常: " + Shown("t/" + name) + "\n";
  }
  want += "读取表: " + Shown("t/z.csv") + "\n";
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), kHeader + "\nk1,n,e,t\n\nk2,n,e,t\n");
}

// --- Files other programs hold, and outputs that are not files ----------------

TEST_F(Wine, TableHeldWithDeleteAccessIsRead) {
  // A program that may rename or delete the file while it has it open
  // shares everything, and must not make it unreadable to us.
  Write(tree.root() / "t/a.csv", kHeader + "\nopen elsewhere\n");
  Holder hold(tree.root() / "t/a.csv", "all");
  ASSERT_EQ(hold.answer(), "held");
  const Result run = RunTool(tree.root(), "lexiweave.exe");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n");
  EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), kHeader + "\nopen elsewhere\n");
}

TEST_F(Wine, TableHeldForHalfASecondIsMerged) {
  // A scanner, a sync client or an editor that saves by rename holds a
  // table for a moment, sharing nothing.
  Write(tree.root() / "t/a.csv", kHeader + "\nfirst\n");
  Write(tree.root() / "t/b.csv", kHeader + "\nheld a moment\n");
  auto hold = std::make_unique<Holder>(tree.root() / "t/b.csv", "none");
  ASSERT_EQ(hold->answer(), "held");
  Background run(tree.root());
  // Its tables are opened within milliseconds of its first line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallSeconds);
  while (run.Out().find('\n') == std::string::npos && run.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(5000);
  }
  ::usleep(500 * 1000);
  EXPECT_TRUE(run.Running()) << "it did not wait for the table:\n" << run.Out();
  hold.reset();
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(run.Out(), StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n读取表: " +
                           Shown("t/b.csv") + "\n");
  EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), kHeader + "\nfirst\n\nheld a moment\n");
}

TEST_F(Wine, OutputHeldWithoutDeleteSharingFailsAtOpen) {
  // Writing is shared, deleting is not: the final rename could only fail,
  // so the probe refuses the output before anything is written.
  Write(tree.root() / "t/a.csv", kHeader + "\nnew\n");
  Write(tree.root() / "lexiweave.csv", "old output");
  Holder hold(tree.root() / "lexiweave.csv", "readwrite");
  ASSERT_EQ(hold.answer(), "held");
  const Result run = RunTool(tree.root(), "lexiweave.exe");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("\n写文件异常: open " + Shown("/lexiweave.csv") + ": "));
  EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), "old output");
  EXPECT_THAT(Entries(tree.root()), ElementsAre("lexiweave.csv", "t"));
}

TEST_F(Wine, OutputHeldByAReaderThatSharesDeletionIsReplacedOrRefusedAtOpen) {
  // A reader that lets others delete the file: where the volume replaces by
  // handle with POSIX semantics, it keeps reading the old content and the
  // new output takes the name; elsewhere (Wine, older Windows, FAT) the
  // replace could only fail, which is found at open, before the walk.
  Write(tree.root() / "t/a.csv", kHeader + "\nnew\n");
  Write(tree.root() / "lexiweave.csv", "old output");
  Result run;
  {
    Holder hold(tree.root() / "lexiweave.csv", "all");
    ASSERT_EQ(hold.answer(), "held");
    run = RunTool(tree.root(), "lexiweave.exe");
  }
  if (run.status == 0) {
    EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), kHeader + "\nnew\n");
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("\n写文件异常: open " + Shown("/lexiweave.csv") + ": "));
    EXPECT_THAT(run.out, ::testing::EndsWith(
                             " (another program has it open, and this system cannot replace a "
                             "file that is open)\n"));
    EXPECT_EQ(ReadAll(tree.root() / "lexiweave.csv"), "old output");
  }
  EXPECT_THAT(Entries(tree.root()), ElementsAre("lexiweave.csv", "t"));
}

TEST_F(Wine, ReplacedOutputKeepsItsAccessList) {
  Write(tree.root() / "t/a.csv", kHeader + "\nnew\n");
  const fs::path out = tree.root() / "lexiweave.csv";
  Write(out, "old output");
  // Its own list, not the folder's: everyone may do anything, users read.
  const std::string own = "D:P(A;;FA;;;WD)(A;;FR;;;BU)";
  const auto dacl = [&](const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"wine", g_program.helper, "dacl", WinePath(out)};
    argv.insert(argv.end(), more.begin(), more.end());
    return RunProcess(argv, tree.root()).out;
  };
  const std::string before = dacl({own});
  if (before.rfind("D:P", 0) != 0) {
    GTEST_SKIP() << "this system keeps no access list of a file's own (Wine makes one up from "
                    "the Unix mode): "
                 << before;
  }
  const Result run = RunTool(tree.root(), "lexiweave.exe");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadAll(out), kHeader + "\nnew\n");
  EXPECT_EQ(dacl({}), before);
}

TEST_F(Wine, OutputThatIsAPipeIsWrittenInPlace) {
  // A file put in its place would cut off whoever reads the pipe.
  Write(tree.root() / "t/a.csv", kHeader + "\nk1,n,e,t\n");
  const fs::path fifo = tree.root() / "lexiweave.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  // A reader waits; the few bytes written stay in the pipe until read below.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const Guarded run = RunGuarded(tree.root());
  std::string got;
  char buf[4096];
  for (ssize_t k; (k = ::read(reader, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(k));
  }
  // The end shows only once a writer came and went.
  pollfd p = {reader, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  ::close(reader);
  ASSERT_EQ(run.killed, "") << run.out;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n");
  EXPECT_EQ(got, kHeader + "\nk1,n,e,t\n");
  EXPECT_TRUE(ended) << "nobody opened the pipe for writing, or somebody still holds it";
  struct stat st = {};
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the pipe was replaced";
  EXPECT_THAT(Entries(tree.root()), ElementsAre("lexiweave.csv", "t"));
}

// --- Started where no tables are --------------------------------------------------

// The inotify events of what is watched, read without waiting.
std::vector<std::string> Events(int fd, const std::vector<std::pair<int, std::string>>& watches) {
  std::vector<std::string> out;
  alignas(inotify_event) char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      std::string where = "?";
      for (const auto& [wd, path] : watches) {
        if (wd == e->wd) where = path;
      }
      out.push_back(where + "/" + (e->len > 0 ? e->name : "") +
                    ((e->mask & IN_OPEN) != 0 ? " opened" : " made"));
      p += sizeof(inotify_event) + e->len;
    }
  }
  return out;
}

TEST_F(Wine, StartedInTheWindowsFolderItRefusesAndReadsAndWritesNothingThere) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) GTEST_SKIP() << "WINEPREFIX is not set";
  const fs::path windows = fs::path(prefix) / "drive_c/windows";
  const struct {
    fs::path dir;
    std::string shown;
    std::string what;
  } cases[] = {
      {windows, R"(C:\windows)", "the Windows folder"},
      {windows / "system32", R"(C:\windows\system32)", "the Windows system folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // A folder of tables among the system's, which a walk would read.
    const fs::path planted = c.dir / ("lexiweave-e2e-" + std::to_string(::getpid()));
    // Whatever a run that was not refused would leave in the prefix goes.
    struct Removed {
      const fs::path& dir;
      fs::path output;
      bool hadOutput;
      ~Removed() {
        fs::remove_all(dir);
        if (!hadOutput) fs::remove(output);
      }
    } removed{planted, c.dir / "lexiweave.csv", fs::exists(c.dir / "lexiweave.csv")};
    Write(planted / "a.csv", kHeader + "\nk,n,e,t\n");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    const std::vector<std::pair<int, std::string>> watches = {
        {::inotify_add_watch(watch, c.dir.c_str(), IN_CREATE | IN_MOVED_TO), c.dir.string()},
        {::inotify_add_watch(watch, planted.c_str(), IN_OPEN), planted.string()},
    };
    for (const auto& w : watches) ASSERT_GE(w.first, 0) << w.second << ": " << std::strerror(errno);
    const Guarded run = RunGuarded(c.dir);
    const std::vector<std::string> events = Events(watch, watches);
    ::close(watch);
    ASSERT_EQ(run.killed, "") << run.out;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "项目路径异常: " + c.shown + "/: this is " + c.what +
                           ", not a folder of tables; nothing was read or written. Start "
                           "lexiweave.exe in the folder whose sub-folders hold the tables: "
                           "double-click it there, or cd there first (a .bat file on a network "
                           "share runs in the Windows folder: begin it with pushd \"%~dp0\")\n");
    EXPECT_THAT(events, ElementsAre());
  }
}

// --- What Explorer and the loader read from the .exe -----------------------------

TEST_F(Wine, FileDetailsAndManifestNameTheVersion) {
  const std::string version = LEXIWEAVE_VERSION;
  const Result read = RunProcess(
      {"wine", g_program.helper, "details", WinePath(fs::absolute(g_program.exe))}, tree.root());
  ASSERT_EQ(read.status, 0) << read.out;
  const std::size_t cut = read.out.find("manifest:\n");
  ASSERT_NE(cut, std::string::npos) << "no manifest resource:\n" << read.out;
  const std::string details = read.out.substr(0, cut);
  const std::string manifest = read.out.substr(cut);
  EXPECT_EQ(details, "fixed=" + version + ".0\n"
                     "FileDescription=lexiweave: merges localization tables\n"
                     "FileVersion=" + version + "\n"
                     "ProductName=lexiweave\n"
                     "ProductVersion=" + version + "\n"
                     "OriginalFilename=lexiweave.exe\n"
                     "LegalCopyright=lexiweave authors\n");
  EXPECT_THAT(manifest, HasSubstr(R"(<requestedExecutionLevel level="asInvoker")"));
  EXPECT_THAT(manifest, HasSubstr(R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"))
      << "Windows 10 and 11";
  EXPECT_THAT(manifest, HasSubstr(R"(WindowsSettings">true</longPathAware>)"));
}

}  // namespace
}  // namespace e2e
