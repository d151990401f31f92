// Fixture trees in temporary folders, and runs of the built program on them.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

/// The first line of every table.
inline const std::string kHeader = "mark,name,en,tc";

/// A fresh temporary folder, removed at the end unless the test failed.
class TempTree {
 public:
  TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();

  const fs::path& root() const { return root_; }
  /// Writes `text` to `rel`, creating the folders on the way.
  void Put(const std::string& rel, const std::string& text) const;
  std::string Get(const std::string& rel) const;
  void Keep() { keep_ = true; }

 private:
  fs::path root_;
  bool keep_ = false;
};

/// How the program under test is started.
struct Program {
  std::string exe;     ///< the native binary or the .exe
  std::string helper;  ///< win_helper.exe, for the .exe under Wine
  std::string shim;    ///< the fault shim to preload into the native program
  std::string slowfs;  ///< lexiweave_slowfs, to mount a slow file system
  bool ring = true;    ///< the native binary was built with io_uring
  bool wine() const { return !helper.empty(); }
};

extern Program g_program;

struct Result {
  int status = -1;     ///< exit status, or -1 when it did not exit normally
  std::string out;     ///< everything it wrote to standard output
};

/// For `stdoutFd`: the program starts with no standard output at all.
inline constexpr int kClosedStdout = -2;

/// How long any one run started here may take before it is ended and the
/// test fails. Far above a run of the suite's slowest program (a Wine
/// start, `cp -al` of a prefix, a sanitizer build), so that it is reached
/// only by a run that hangs; then the suite fails instead of hanging.
inline constexpr unsigned kRunLimitSeconds = 300;

/// Runs `argv` (argv[0] is the file started, argv[1..] what it sees) in
/// `cwd` with standard output caught. `stdoutFd` >= 0 (or kClosedStdout)
/// replaces the capture. A run still going after `limit` seconds dies by
/// SIGALRM (status -1), and the test fails. `beforeExec`, when given, runs
/// in the child just before the program starts (a seccomp filter, say);
/// false from it ends the child with status 125.
Result RunProcess(const std::vector<std::string>& argv, const fs::path& cwd, int stdoutFd = -1,
                  const std::string& exe = "", unsigned limit = kRunLimitSeconds,
                  const std::function<bool()>& beforeExec = {});

/// Runs the program under test in `cwd`. Natively, `arg0` is its first
/// argument; under Wine, `arg0` is the whole Windows command line (the
/// launcher hands it to CreateProcessW as it is).
Result RunTool(const fs::path& cwd, const std::string& arg0, int stdoutFd = -1,
               unsigned limit = kRunLimitSeconds);

/// The program under test in `cwd` with `args`: natively they follow
/// `arg0`, the program's name; under Wine they are written after it on the
/// command line as they stand. `stdoutFd` as for RunTool.
Result RunWithArguments(const fs::path& cwd, const std::string& arg0,
                        const std::vector<std::string>& args, int stdoutFd = -1,
                        unsigned limit = kRunLimitSeconds);

/// `text` with every `from` replaced by `to`, searched on behind each.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

/// The whole content of `p`, byte for byte; empty when it cannot be read.
std::string ReadAll(const fs::path& p);
/// Writes `text` to `p`, creating the folders on the way.
void Write(const fs::path& p, const std::string& text);

/// The Windows name of a Unix path under Wine: Z: and backslashes.
std::string WinePath(const fs::path& p);

/// Writes the file that `win_helper launch` reads: the Windows program `exe`
/// and, on the next line, the exact command line it is to get. The launcher
/// reads them from a file so that no shell or argument splitting stands
/// between.
bool WriteLaunchFile(const fs::path& file, const fs::path& exe, const std::string& commandLine);

/// A launch file of its own in /tmp for the program under test; the caller
/// removes it. Empty when it could not be made.
fs::path TempLaunchFile(const std::string& commandLine);

/// The base directory text the program prints for `dir`.
std::string ShownDir(const fs::path& dir);

/// The line every run prints first: the base directory `base`.
inline std::string StartLine(const fs::path& base) { return "项目路径: " + ShownDir(base) + "\n"; }

/// A test with a fresh tree of its own, kept when the test fails.
class TreeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) tree.Keep();
  }
  /// What the program prints for `rel` under the tree: the base directory
  /// text, then `rel` as it stands.
  std::string Shown(const std::string& rel = "") const { return ShownDir(tree.root()) + rel; }

  TempTree tree;
};

// --- Shared by the fault tests ------------------------------------------------

/// A Wine prefix owned by the unprivileged user, made once from the suite's
/// own: its folders and registry files are its own, the rest is shared
/// through hard links, which is quick and needs no second first start.
class WineUser {
 public:
  static WineUser& Get();
  WineUser(const WineUser&) = delete;
  WineUser& operator=(const WineUser&) = delete;
  ~WineUser();

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  /// `env` and the variables Wine needs for this user, to put before a command.
  std::vector<std::string> Env() const;
  const fs::path& home() const { return home_; }

  /// `setpriv` arguments that run the rest as uid and gid `uid`, with no
  /// other group.
  static std::vector<std::string> DropRoot(uid_t uid = 65534);

 private:
  WineUser();

  TempTree dir_;
  fs::path home_, prefix_;
  std::string why_;
};

/// Runs the program under test in `cwd`, with `args` after its name, without
/// root's rights, since root may write anything: as root, as uid 65534 (on
/// copies of the program it can reach); otherwise as the suite's own user,
/// so fixtures must withhold rights from their owner too. `skip` says why
/// when that cannot be done.
std::optional<Result> RunUnprivileged(const fs::path& cwd, std::string& skip,
                                      const std::vector<std::string>& args = {});

/// Copies of the program under test (and of win_helper.exe), made once, that
/// uid 65534 can start: a clone in a private folder keeps its build out of
/// that user's reach. nullptr, with `skip` saying why, when that cannot be.
const Program* ProgramForUnprivileged(std::string& skip);

/// Whether uid `uid` can enter `dir`, through every folder above it.
bool ReachableByUnprivileged(const fs::path& dir, uid_t uid = 65534);

/// Permission bits as written in octal, so that a failure reads like `ls`.
std::string Octal(unsigned mode);

/// The names in `dir`, sorted.
std::vector<std::string> Entries(const fs::path& dir);

/// Mounts a small tmpfs on a folder while it lives.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, std::size_t bytes);
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();
  /// Empty when mounted, else why not.
  const std::string& why() const { return why_; }

 private:
  fs::path dir_;
  std::string why_;
};

/// Why this machine or user cannot mount the slow file system; empty when it
/// can be tried.
std::string CannotMount();

/// A folder of `source` mounted on `dir` through lexiweave_slowfs while it
/// lives, waiting `delayUs` before every open and listing; `allowOther` lets
/// users other than root in. The mount goes at the end whatever the test
/// did: lazily when a program still holds it, so that no test leaves one
/// behind.
class SlowMount {
 public:
  SlowMount(const fs::path& source, const fs::path& dir, unsigned delayUs,
            bool allowOther = false);
  SlowMount(const SlowMount&) = delete;
  SlowMount& operator=(const SlowMount&) = delete;
  ~SlowMount();

  bool mounted() const { return mounted_; }
  /// Why a mount cannot be staged here; empty when it could.
  const std::string& skip() const { return skip_; }
  /// Why the mount failed otherwise.
  const std::string& failure() const { return failure_; }

 private:
  bool Mounted() const;

  fs::path dir_, log_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string skip_, failure_;
};

/// Holds a file open in another Windows process (win_helper.exe under Wine)
/// until destroyed. `share` is "none", "read" or "readwrite".
class Holder {
 public:
  Holder(const fs::path& file, const std::string& share);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder();
  /// The helper's first line: "held" once the file is open.
  const std::string& answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string answer_;
};

/// One run of the program under test, started in the background in `cwd`
/// with `env` added to its environment and `args` after its name, its
/// console caught in a file. Natively `prefix` comes before the program (it
/// runs `exec -a lexiweave` so that it sees a name without "/"); under Wine
/// it starts through the launcher and `prefix` must be empty.
class Background {
 public:
  Background(const fs::path& cwd, const std::vector<std::string>& env = {},
             const std::vector<std::string>& prefix = {}, const std::vector<std::string>& args = {});
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  /// The program's own process (under Wine, the Windows process, found by a
  /// mark in its environment), waiting up to `seconds` for it to appear;
  /// -1 when it did not, or ended first.
  pid_t Program(double seconds = 20);
  /// Whether what was started still runs; once it ended, Wait() answers at
  /// once.
  bool Running();
  /// Waits for the end of the run; the wait status of what was started. A
  /// run still going kRunLimitSeconds after its start is killed, with the
  /// program, and the test fails.
  int Wait();
  /// Everything it printed so far.
  std::string Out() const { return ReadAll(out_); }

 private:
  pid_t pid_ = -1;
  pid_t program_ = -1;
  bool waited_ = false;
  /// Until a run ends: that of a run whose exec failed, so that a run that
  /// never started (no output file, no fork) does not read as clean.
  int status_ = 127 << 8;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string mark_;
  fs::path out_, cmd_;
};

/// The Windows program's own process, found by a mark in its environment
/// (the launcher that waits for it carries the mark too, but not its name);
/// -1 when there is none.
pid_t FindMarkedWindowsProcess(const std::string& mark);

}  // namespace e2e
