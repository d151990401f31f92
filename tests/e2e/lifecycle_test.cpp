// How the output is replaced, tried as an attacker would: runs ended at any
// moment, a base folder that moves away, folders that refuse, outputs that
// are links, mounts or another user's, attributes to keep. Every refusal
// comes at open, before the walk, naming its real cause; nothing is ever
// left behind. Where a case is the Linux program's alone, it says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kLinuxOnly = "Linux links, rights and mounts; the Windows program has none";
const std::string kOld = "old output";
const std::string kRow = "key,name,text,,,文本\n";
const std::string kCleanRow = "key,name,text文本\n";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Lifecycle : public TreeTest {};

// A tree whose merge takes a while: a table of about `mib` MiB between two
// small ones. Returns what the merge writes.
std::string PutTables(const fs::path& base, std::size_t mib) {
  std::string big = kHeader + "\n";
  std::string merged = kHeader + "\nfirst\n\n";
  const std::size_t rows = (mib << 20) / kRow.size();
  big.reserve(big.size() + rows * kRow.size());
  merged.reserve(merged.size() + rows * kCleanRow.size() + 16);
  for (std::size_t i = 0; i < rows; ++i) {
    big += kRow;
    merged += kCleanRow;
  }
  Write(base / "t/a.csv", kHeader + "\nfirst,,,\n");
  Write(base / "t/big.csv", big);
  Write(base / "t/z.csv", kHeader + "\nlast,,,\n");
  return merged + "\nlast\n";
}

// The names in `dir`, once Wine's server has dropped what a killed process
// held: it removes a file marked for deletion a moment after the process ends.
std::vector<std::string> SettledEntries(const fs::path& dir, const std::vector<std::string>& want) {
  std::vector<std::string> names = Entries(dir);
  for (int i = 0; i < 200 && names != want && g_program.wine(); ++i) {
    ::usleep(10000);
    names = Entries(dir);
  }
  return names;
}

// Waits until `pid` has stopped (true) or ended (false).
bool HasStopped(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the name, which is in parentheses and may hold any.
    const std::size_t close = line.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    if (state == 'T' || state == 't') return true;
    if (state == 'Z' || state == 'X') return false;
    ::usleep(1000);
  }
  return false;
}

// Whether the run that ended with `status` went to its end by itself.
bool Completed(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string Status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// --- Whatever ends the run, nothing is left behind ----------------------------------

// The program's process, once the program itself runs. Under Wine the
// process is there long before the program's first line: Wine loading it
// takes most of a short run, and a Ctrl+C then ends Wine, not the program
// (exit status 0, nothing printed, nothing touched), so runs are timed from
// that first line.
pid_t Started(Background& run) {
  const pid_t program = run.Program();
  if (program <= 0 || !g_program.wine()) return program;
  const Clock::time_point start = Clock::now();
  while (run.Out().empty() && run.Running() && SecondsSince(start) < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return program;
}

// Kills runs at moments spread over the whole run, before, during and after
// the walk, and many around its end, where the temporary becomes the output:
// with SIGKILL, and with the signals a user sends (under Wine, SIGINT comes
// to the program as Ctrl+C). `prefix` starts the program (natively), `env`
// goes into its environment. SIGKILL may leave a temporary, which the next
// run removes; with unnamed ones (`named` false) seldom.
void KillRunsAtEveryStage(const fs::path& base, const std::string& fresh, int rounds,
                          const std::vector<int>& signals, const std::vector<std::string>& env,
                          const std::vector<std::string>& prefix, bool named = false) {
  const std::vector<std::string> clean = {"lexiweave.csv", "t"};
  // How long a whole run takes from the moment its process is there: the
  // quickest of three, so that other work on the machine delays the runs
  // below rather than their signals.
  double whole = 0;
  for (int i = 0, unseen = 0; i < 3;) {
    Write(base / "lexiweave.csv", kOld);
    Background run(base, env, prefix);
    const bool seen = Started(run) > 0;
    const Clock::time_point start = Clock::now();
    const int status = run.Wait();
    const double took = SecondsSince(start);
    ASSERT_TRUE(Completed(status)) << Status(status) << "\n" << run.Out();
    ASSERT_TRUE(ReadAll(base / "lexiweave.csv") == fresh);
    if (!seen) {
      // Done before its process was found: under Wine it is found by a
      // look through /proc, which a busy machine slows. It gives no time.
      ASSERT_LT(++unseen, 10) << "the program's process was never found";
      continue;
    }
    whole = i == 0 ? took : std::min(whole, took);
    ++i;
  }
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> unit(0, 1);
  int endedBySignal = 0;
  int leftBehind = 0;  // rounds that left a temporary
  for (int i = 0; i < rounds; ++i) {
    const int sig = signals[static_cast<std::size_t>(i) % signals.size()];
    // Every other one near the end, where the rename is.
    const double at = i % 2 == 0 ? whole * 1.1 * unit(rng) : whole * (0.8 + 0.25 * unit(rng));
    SCOPED_TRACE("round " + std::to_string(i) + ": signal " + std::to_string(sig) + " after " +
                 std::to_string(at) + " s of about " + std::to_string(whole));
    Write(base / "lexiweave.csv", kOld);
    const std::vector<std::string> before = Entries(base);
    Background run(base, env, prefix);
    const pid_t program = Started(run);
    if (program > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(at));
      ::kill(program, sig);
    }
    const int status = run.Wait();
    const std::string now = ReadAll(base / "lexiweave.csv");
    // Wine reports a Windows process that SIGKILL ended as one that exited.
    const bool told = !(g_program.wine() && sig == SIGKILL);
    if (Completed(status) && told) {
      EXPECT_TRUE(now == fresh) << "a run that says it succeeded left " << now.size() << " bytes";
    } else {
      endedBySignal += !Completed(status) || now == kOld;
      EXPECT_TRUE(now == kOld || now == fresh) << "a mix of " << now.size() << " bytes is left";
      // Natively the status is the signal's own; the Wine launcher passes
      // on the Windows exit code, which only Ctrl+C sets on purpose.
      if (!g_program.wine() && prefix.empty()) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << Status(status);
      }
    }
    // Only SIGKILL leaves a temporary, one at most: a named one any time
    // after it is made; an unnamed one only in the instant between its
    // getting a name and the rename, which no program can close.
    int left = 0;
    for (const std::string& name : named ? Entries(base) : SettledEntries(base, clean)) {
      if (std::count(before.begin(), before.end(), name) == 0) left += name != "lexiweave.csv";
    }
    EXPECT_LE(left, sig == SIGKILL ? 1 : 0) << "the run left a file of its own";
    leftBehind += left;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(endedBySignal, rounds / 4) << "most runs ended before their signal came";
  if (!named) {
    EXPECT_LE(leftBehind, rounds / 10) << "temporaries had a name for longer than their rename";
  }

  Write(base / "lexiweave.csv", kOld);
  Background next(base, env, prefix);
  const int status = next.Wait();
  EXPECT_TRUE(Completed(status)) << Status(status) << "\n" << next.Out();
  EXPECT_TRUE(ReadAll(base / "lexiweave.csv") == fresh);
  EXPECT_EQ(Entries(base), clean);
}

TEST_F(Lifecycle, RunEndedAtAnyMomentLeavesOldOrNewAndNothingElse) {
  const fs::path base = tree.root();
  const std::string fresh = PutTables(base, g_program.wine() ? 16 : 24);
  if (g_program.wine()) {
    // What ends a Windows program from outside: TerminateProcess, which
    // SIGKILL stands for, and Ctrl+C. (Wine turns SIGTERM into the end of
    // one thread, which Windows has no counterpart of.)
    KillRunsAtEveryStage(base, fresh, 16, {SIGKILL, SIGINT}, {}, {});
  } else {
    KillRunsAtEveryStage(base, fresh, 48, {SIGKILL, SIGTERM, SIGINT, SIGHUP}, {}, {});
  }
}

// Where the file system cannot make a temporary without a name, the named
// one goes when a signal ends the run, and one that SIGKILL left goes with
// the next run.
TEST_F(Lifecycle, NativeWithoutUnnamedTemporariesTheSignalsRemoveTheNamedOne) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  if (g_program.shim.empty()) GTEST_SKIP() << "no fault shim given (--shim)";
  const fs::path mark = tree.root() / "shim-was-here";
  const fs::path base = tree.root() / "base";
  const std::string fresh = PutTables(base, 24);
  KillRunsAtEveryStage(base, fresh, 48, {SIGKILL, SIGTERM, SIGINT, SIGHUP},
                       {"LD_PRELOAD=" + g_program.shim, "LEXIWEAVE_FAULT_NO_TMPFILE=1",
                        "LEXIWEAVE_FAULT_MARK=" + mark.string()},
                       {}, true);
  if (!fs::exists(mark)) {
    GTEST_SKIP() << "the shim did not reach the program's calls (a sanitizer's interceptors "
                    "come first): only the unnamed temporaries were tried";
  }
}

TEST_F(Lifecycle, NativeKilledRunsInAPidNamespaceLeaveNothingAndTheNextRunWorks) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  const std::vector<std::string> unshare = {"unshare", "--pid", "--fork", "--kill-child", "--"};
  {
    std::vector<std::string> probe = unshare;
    probe.push_back("true");
    if (RunProcess(probe, "/").status != 0) GTEST_SKIP() << "unshare --pid does not work here";
  }
  // Every run there is process 1: a name made of the process id is taken by
  // the leftovers of the runs before.
  const fs::path base = tree.root();
  const std::string fresh = PutTables(base, 8);
  KillRunsAtEveryStage(base, fresh, 150, {SIGKILL, SIGTERM}, {}, unshare);
}

// --- Runs side by side in one folder ------------------------------------------------

// Whether a run's lines are those of a whole run, or of one refused at open
// because the other run held the output at that moment (Windows without
// POSIX rename).
::testing::AssertionResult WholeOrRefusedAtOpen(int status, const std::string& out) {
  const std::string kRefused = "写文件异常: open ";
  const std::size_t failed = out.find("写文件异常: ");
  if (Completed(status) && failed == std::string::npos) return ::testing::AssertionSuccess();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && failed != std::string::npos &&
      out.compare(failed, kRefused.size(), kRefused) == 0 &&
      out.find("(another program has it open, and this system cannot replace a file that is "
               "open)\n",
               failed) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << Status(status) << "\n" << out;
}

// Each run sweeps the folder for temporaries that runs which died left; the
// other's, which is about to become the output, is never one of them, even
// where the replace cannot go by the temporary's handle with POSIX
// semantics. Once a run has said it wrote the output, the output is there,
// whole, for good.
TEST_F(Lifecycle, TwoRunsSideBySideEachWriteTheWholeOutputOrAreRefusedAtOpen) {
  const fs::path base = tree.root();
  Write(base / "t/a.csv", kHeader + "\nfirst,,,\n");
  Write(base / "t/z.csv", kHeader + "\nlast,,,\n");
  const std::string fresh = kHeader + "\nfirst\n\nlast\n";
  const std::vector<std::string> clean = {"lexiweave.csv", "t"};
  // Small tables, so that one run's open and the other's replace often come
  // within moments of each other; bounded in time on a slow machine.
  constexpr int kRounds = 60;
  constexpr double kSeconds = 120;
  const Clock::time_point start = Clock::now();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> lag(0, g_program.wine() ? 40000 : 3000);
  int rounds = 0, wrote = 0;
  for (; rounds < kRounds && SecondsSince(start) < kSeconds; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    Write(base / "lexiweave.csv", kOld);
    Background first(base);
    ::usleep(static_cast<useconds_t>(lag(rng)));
    Background second(base);
    Background* runs[] = {&first, &second};
    bool ended[] = {false, false};
    bool written = false;
    while (!ended[0] || !ended[1]) {
      for (int r = 0; r < 2; ++r) {
        if (ended[r] || runs[r]->Running()) continue;
        ended[r] = true;
        const int status = runs[r]->Wait();
        ASSERT_TRUE(WholeOrRefusedAtOpen(status, runs[r]->Out())) << "run " << r;
        written = written || Completed(status);
      }
      if (written) {
        ASSERT_TRUE(ReadAll(base / "lexiweave.csv") == fresh) << "after a run wrote it";
      }
      ::usleep(200);
    }
    wrote += written;
    ASSERT_EQ(SettledEntries(base, clean), clean);
    ASSERT_TRUE(ReadAll(base / "lexiweave.csv") == (written ? fresh : kOld));
  }
  EXPECT_GT(wrote, rounds / 2) << "most rounds wrote nothing";
}

// The temporaries in `dir` (names as the program makes them: hidden, .tmp).
std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : Entries(dir)) {
    if (name.rfind(".lexiweave-", 0) == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// A temporary that nobody holds is a leftover, and a run removes it; one
// that another program holds may be a live run's, and stays, also once it
// is let go; the names of earlier versions are not touched.
TEST_F(Lifecycle, RunRemovesOnlyTheTemporariesThatNobodyHolds) {
  const fs::path base = tree.root();
  Write(base / "t/a.csv", kHeader + "\nnew\n");
  const std::string left = ".lexiweave-00000000000a.tmp";
  const std::string held = ".lexiweave-00000000000b.tmp";
  const std::string earlier = ".lexiweave.csv.123-0.tmp";
  for (const std::string& name : {left, held, earlier}) Write(base / name, "part of a merge");
  {
    // A program that reads it and shares everything, as the second handle
    // of a run that moves its temporary by name does.
    std::optional<Holder> run;
    if (g_program.wine()) {
      run.emplace(base / held, "all");
      ASSERT_EQ(run->answer(), "held");
    } else {
      fs::remove(base / held);
    }
    const Result done = RunTool(base, "lexiweave");
    EXPECT_EQ(done.status, 0) << done.out;
  }
  std::vector<std::string> want = {earlier, "lexiweave.csv", "t"};
  if (g_program.wine()) want.insert(want.begin(), held);
  EXPECT_EQ(Entries(base), want);
  EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kHeader + "\nnew\n");
}

// An indexer or a virus scanner that has the output open for a moment makes
// the replace wait; a second run that starts meanwhile sweeps the folder,
// and must leave the first run's temporary alone, however the system
// replaces the output. Staged: the first run is held in its walk while the
// output is taken, and let go of once the second run's sweep is over.
TEST_F(Lifecycle, WineOutputHeldWhileItIsReplacedKeepsTheTemporaryFromAnotherRunsSweep) {
  if (!g_program.wine()) GTEST_SKIP() << "only Windows waits for a program that holds the output";
  const fs::path base = tree.root();
  // A long walk that writes little: the merge leaves nothing of a table of
  // ",,," but its line ends, so the flush before the replace is quick.
  Write(base / "t/a.csv", kHeader + "\nfirst,,,\n");
  Write(base / "t/m.csv", kHeader + "\n" + std::string(3u << 23, ',') + "\n");
  Write(base / "t/z.csv", kHeader + "\nlast,,,\n");
  const std::string fresh = kHeader + "\nfirst\n\n\n\nlast\n";
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    Write(base / "lexiweave.csv", kOld);
    Background first(base);
    const pid_t program = Started(first);
    ASSERT_GT(program, 0) << "the program did not start";
    // Past the open of the output, which a holder would have refused.
    while (first.Running() && first.Out().find("读取表: ") == std::string::npos) ::usleep(1000);
    ::kill(program, SIGSTOP);
    const bool walking = HasStopped(program) && first.Running() &&
                         first.Out().find(ShownDir(base) + "t/z.csv") == std::string::npos;
    const std::vector<std::string> before = Temporaries(base);
    std::optional<Holder> indexer;
    if (walking) indexer.emplace(base / "lexiweave.csv", "all");
    ::kill(program, SIGCONT);
    if (!walking || before.size() != 1 || indexer->answer() != "held") {
      first.Wait();
      continue;
    }
    // The replace waits for the holder from the walk's end on.
    while (first.Running() && first.Out().find(ShownDir(base) + "t/z.csv") == std::string::npos) {
      ::usleep(1000);
    }
    Background second(base);
    // A temporary of the second run's own comes after its sweep.
    bool swept = false;
    const Clock::time_point start = Clock::now();
    while (!swept && first.Running() && second.Running() && SecondsSince(start) < 20) {
      for (const std::string& name : Temporaries(base)) swept = swept || name != before[0];
      if (!swept) ::usleep(1000);
    }
    const bool staged = swept && first.Running();
    indexer.reset();
    const int firstStatus = first.Wait();
    const int secondStatus = second.Wait();
    if (!staged) continue;
    EXPECT_TRUE(Completed(firstStatus)) << Status(firstStatus) << "\n" << first.Out();
    EXPECT_TRUE(WholeOrRefusedAtOpen(secondStatus, second.Out()));
    EXPECT_TRUE(ReadAll(base / "lexiweave.csv") == fresh) << ReadAll(base / "lexiweave.csv");
    EXPECT_EQ(SettledEntries(base, {"lexiweave.csv", "t"}),
              (std::vector<std::string>{"lexiweave.csv", "t"}));
    return;
  }
  GTEST_SKIP() << "in " << kTries << " tries the second run never swept while the first waited "
               << "(a machine too busy to start it within a second)";
}

TEST_F(Lifecycle, NativeBaseFolderMovedDuringTheRunLeavesNothingBehind) {
  if (g_program.wine()) GTEST_SKIP() << "Windows does not move a folder that holds an open file";
  const fs::path base = tree.root() / "base";
  const fs::path moved = tree.root() / "moved";
  PutTables(base, 48);
  // Moved while the run is held in the middle of its walk, past its first
  // table and short of its last, so that the move cannot come after the
  // run. A machine busy elsewhere may let a whole run pass between two looks
  // at it: a few tries.
  constexpr int kTries = 5;
  std::unique_ptr<Background> run;
  pid_t program = -1;
  bool held = false;
  for (int i = 0; i < kTries && !held; ++i) {
    Write(base / "lexiweave.csv", kOld);
    run = std::make_unique<Background>(base);
    program = run->Program();
    ASSERT_GT(program, 0) << "the program did not start";
    bool walking = false;
    for (int k = 0; k < 20000 && !walking; ++k) {
      walking = run->Out().find("读取表: ") != std::string::npos;
      if (!walking) ::usleep(1000);
    }
    ASSERT_TRUE(walking) << run->Out();
    ::kill(program, SIGSTOP);
    held = HasStopped(program) && run->Running() &&
           run->Out().find(ShownDir(base) + "t/z.csv") == std::string::npos;
    if (!held) {
      ::kill(program, SIGCONT);
      run->Wait();
    }
  }
  ASSERT_TRUE(held) << "in " << kTries << " runs the walk was never caught before its last table";
  fs::rename(base, moved);
  ::kill(program, SIGCONT);
  const int status = run->Wait();
  const std::string out = run->Out();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("rename"))) << Status(status);
  EXPECT_EQ(Entries(moved), (std::vector<std::string>{"lexiweave.csv", "t"})) << out;
  EXPECT_FALSE(fs::exists(base));
  const std::string now = ReadAll(moved / "lexiweave.csv");
  EXPECT_TRUE(now == kOld || now.rfind(kHeader + "\nfirst\n", 0) == 0) << now.size() << " bytes";
}

// --- A failure line means the old output stayed ------------------------------------

TEST_F(Lifecycle, NativeFolderFlushTheFileSystemLacksIsNoFailureAndAnErrorSaysTheOutputIsNew) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  if (g_program.shim.empty()) GTEST_SKIP() << "no fault shim given (--shim)";
  const struct {
    const char* row;
    int err;
    int status;
    std::string line;
  } rows[] = {
      // What a file system that cannot flush a folder answers.
      {"EINVAL", EINVAL, 0, ""},
      {"EIO", EIO, 1,
       "写文件异常: flush " + ShownDir(tree.root() / "EIO") +
           ": Input/output error (the new output is in place; that it would survive a power cut "
           "is not confirmed)\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const fs::path base = tree.root() / r.row;
    const fs::path mark = tree.root() / (std::string(r.row) + ".mark");
    Write(base / "t/a.csv", kHeader + "\nnew,,,\n");
    Write(base / "lexiweave.csv", kOld);
    Background run(base, {"LD_PRELOAD=" + g_program.shim,
                          "LEXIWEAVE_FAULT_FSYNC_DIR=" + std::to_string(r.err),
                          "LEXIWEAVE_FAULT_MARK=" + mark.string()});
    const int status = run.Wait();
    if (!fs::exists(mark)) GTEST_SKIP() << "the shim did not reach the program's fsync";
    EXPECT_EQ(Status(status), "exit status " + std::to_string(r.status));
    EXPECT_EQ(run.Out(), StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n" + r.line);
    EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kHeader + "\nnew\n");
    EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
  }
}

TEST_F(Lifecycle, NativeOutputInAFolderThatMayNotBeReadIsRefusedAtOpen) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  // The output links into a folder that may be written and entered, not
  // read: the new output could be put there, but never flushed.
  fs::permissions(tree.root(), fs::perms::all);
  const fs::path base = tree.root() / "base";
  const fs::path out = tree.root() / "out";
  Write(base / "t/a.csv", kHeader + "\nnew\n");
  Write(out / "lexiweave.csv", kOld);
  fs::permissions(base, fs::perms::all);
  fs::permissions(out / "lexiweave.csv", fs::perms::all & ~fs::perms::owner_exec &
                                             ~fs::perms::group_exec & ~fs::perms::others_exec);
  fs::create_symlink(out / "lexiweave.csv", base / "lexiweave.csv");
  fs::permissions(out, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                           fs::perms::group_exec | fs::perms::others_write |
                           fs::perms::others_exec);
  std::string skip;
  const std::optional<Result> run = RunUnprivileged(base, skip);
  fs::permissions(out, fs::perms::all);
  if (!run) GTEST_SKIP() << skip;
  EXPECT_EQ(run->status, 1);
  EXPECT_THAT(run->out, EndsWith("\n写文件异常: open " + out.string() +
                                 "/: Permission denied (the folder may not be read, which "
                                 "flushing the new output needs)\n"));
  EXPECT_EQ(ReadAll(out / "lexiweave.csv"), kOld);
  EXPECT_THAT(Entries(out), ElementsAre("lexiweave.csv"));
}

TEST_F(Lifecycle, NativeAnotherUsersOutputInAStickyFolderIsRefusedAtOpen) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage a file of another user";
  // As in /tmp: everyone may write the folder, and the file too, but only
  // the file's owner may replace it.
  fs::permissions(tree.root(), fs::perms::all);
  const fs::path base = tree.root() / "shared";
  Write(base / "t/a.csv", kHeader + "\nnew\n");
  Write(base / "lexiweave.csv", kOld);
  ASSERT_EQ(::chown((base / "lexiweave.csv").c_str(), 12345, 12345), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod((base / "lexiweave.csv").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
  std::string skip;
  const std::optional<Result> run = RunUnprivileged(base, skip);
  if (!run) GTEST_SKIP() << skip;
  EXPECT_EQ(run->status, 1);
  EXPECT_THAT(run->out, EndsWith("\n写文件异常: open " + ShownDir(base) +
                                 "/lexiweave.csv: Operation not permitted (it belongs to another "
                                 "user, and in this sticky folder only its owner may replace "
                                 "it)\n"));
  EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kOld);
  EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
}

// Mounts one file over another while it lives.
class BoundFile {
 public:
  BoundFile(const fs::path& from, const fs::path& onto) : onto_(onto) {
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("cannot bind-mount a file here: ") + std::strerror(errno);
    }
  }
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;
  ~BoundFile() {
    if (why_.empty()) ::umount2(onto_.c_str(), MNT_DETACH);
  }
  const std::string& why() const { return why_; }

 private:
  fs::path onto_;
  std::string why_;
};

TEST_F(Lifecycle, NativeOutputThatIsAMountPointIsRefusedAtOpen) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  const fs::path base = tree.root();
  Write(base / "t/a.csv", kHeader + "\nnew\n");
  Write(base / "lexiweave.csv", "under the mount");
  Write(tree.root() / "elsewhere/lexiweave.csv", kOld);
  const BoundFile bound(tree.root() / "elsewhere/lexiweave.csv", base / "lexiweave.csv");
  if (!bound.why().empty()) GTEST_SKIP() << bound.why();
  const Result run = RunTool(base, "lexiweave");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, EndsWith("\n写文件异常: open " + ShownDir(base) +
                                "/lexiweave.csv: Device or resource busy (it is a mount point, "
                                "which cannot be replaced)\n"));
  EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kOld);
  EXPECT_THAT(Entries(base), ElementsAre("elsewhere", "lexiweave.csv", "t"));
}

// --- When memory runs out ----------------------------------------------------------

TEST_F(Lifecycle, NativeOutOfMemoryStopsWithOneLineAndLeavesNothing) {
  if (g_program.wine()) GTEST_SKIP() << "the address-space limit is the Linux program's";
  const fs::path base = tree.root();
  std::string table = kHeader + "\n";
  while (table.size() < (12u << 20)) table += kRow;
  for (const char* name : {"t/a.csv", "t/b.csv", "t/c.csv"}) Write(base / name, table);
  // Too little to read a table, too little to start the threads that read
  // ahead, and enough for the whole run.
  int stopped = 0;
  for (const int kib : {10000, 20000, 40000}) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    const std::string limit = "ulimit -v " + std::to_string(kib) + " && exec -a lexiweave \"$0\"";
    if (RunProcess({"bash", "-c", limit + " --version", g_program.exe}, base).status != 0) {
      GTEST_SKIP() << "the program does not start within " << kib << " KiB (a sanitizer build?)";
    }
    Write(base / "lexiweave.csv", kOld);
    const Result run = RunProcess({"bash", "-c", limit, g_program.exe}, base);
    ASSERT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << "\n" << run.out;
    if (run.status == 1) {
      ++stopped;
      EXPECT_EQ(run.out, StartLine(base) + "写文件异常: write " + ShownDir(base) +
                             "/lexiweave.csv: out of memory; the run stopped, and the old output "
                             "is kept\n");
      EXPECT_EQ(ReadAll(base / "lexiweave.csv"), kOld);
    }
    EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
  }
  EXPECT_GT(stopped, 0) << "memory never ran out";
}

// --- Links --------------------------------------------------------------------------

TEST_F(Lifecycle, NativeLinkToAFileWithALongNameReplacesThatFile) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  // 249 bytes: room enough for the file, not for a temporary named after it.
  const std::string name(249, 'n');
  const fs::path base = tree.root() / "base";
  Write(base / "t/a.csv", kHeader + "\nnew,,,\n");
  Write(tree.root() / "real" / name, kOld);
  fs::create_symlink(fs::path("../real") / name, base / "lexiweave.csv");
  const Result run = RunTool(base, "lexiweave");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadAll(tree.root() / "real" / name), kHeader + "\nnew\n");
  EXPECT_TRUE(fs::is_symlink(base / "lexiweave.csv"));
  EXPECT_EQ(Entries(tree.root() / "real"), std::vector<std::string>{name});
}

TEST_F(Lifecycle, NativeChainOfTooManyLinksFailsAsTheSystemDoesAndReplacesNoLink) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  const fs::path base = tree.root();
  Write(base / "t/a.csv", kHeader + "\nnew\n");
  Write(base / "chain/real.csv", kOld);
  // lexiweave.csv -> chain/1 -> chain/2 -> ... -> chain/46 -> chain/real.csv
  constexpr int kLinks = 46;
  fs::create_symlink("real.csv", base / "chain" / std::to_string(kLinks));
  for (int i = kLinks - 1; i >= 1; --i) {
    fs::create_symlink(std::to_string(i + 1), base / "chain" / std::to_string(i));
  }
  fs::create_symlink("chain/1", base / "lexiweave.csv");
  const Result run = RunTool(base, "lexiweave");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, EndsWith("\n写文件异常: open " + ShownDir(base) +
                                "/lexiweave.csv: Too many levels of symbolic links\n"));
  EXPECT_TRUE(fs::is_symlink(base / "lexiweave.csv"));
  for (int i = 1; i <= kLinks; ++i) {
    EXPECT_TRUE(fs::is_symlink(base / "chain" / std::to_string(i))) << "link " << i;
  }
  EXPECT_EQ(ReadAll(base / "chain/real.csv"), kOld);
  EXPECT_EQ(Entries(base / "chain").size(), static_cast<std::size_t>(kLinks + 1));
}

TEST_F(Lifecycle, NativeLinkToStandardOutputWritesIntoThePipeBehindIt) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  // The link text behind /dev/stdout is "pipe:[N]", which names no file:
  // only the system's own resolution reaches the pipe.
  const fs::path base = tree.root();
  Write(base / "t/a.csv", kHeader + "\nnew,,,\n");
  fs::create_symlink("/dev/stdout", base / "lexiweave.csv");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(k));
    }
  });
  const Result run = RunTool(base, "lexiweave", fds[1]);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(got, StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n" + kHeader + "\nnew\n");
  EXPECT_TRUE(fs::is_symlink(base / "lexiweave.csv"));
}

// --- What the old output carries ---------------------------------------------------

// A POSIX access ACL in the form the kernel keeps it: the owner, one more
// user, the group, the mask and the others.
std::string AclGranting(uid_t user) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {
      {0x01, 6, 0xFFFFFFFF},  // owner rw-
      {0x02, 6, user},        // the user rw-
      {0x04, 4, 0xFFFFFFFF},  // group r--
      {0x10, 6, 0xFFFFFFFF},  // mask rw-
      {0x20, 0, 0xFFFFFFFF},  // others ---
  };
  std::string acl(4, '\0');
  acl[0] = 2;  // version
  for (const Entry& e : entries) acl.append(reinterpret_cast<const char*>(&e), sizeof e);
  return acl;
}

std::string Attribute(const fs::path& p, const char* name) {
  std::string value(256, '\0');
  const ssize_t n = ::getxattr(p.c_str(), name, value.data(), value.size());
  if (n < 0) return "(none: " + std::string(std::strerror(errno)) + ")";
  value.resize(static_cast<std::size_t>(n));
  return value;
}

TEST_F(Lifecycle, NativeReplacedOutputKeepsItsExtendedAttributesAndAcl) {
  if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
  fs::permissions(tree.root(), fs::perms::all);
  const fs::path base = tree.root() / "base";
  Write(base / "t/a.csv", kHeader + "\nnew\n");
  const fs::path out = base / "lexiweave.csv";
  Write(out, kOld);
  fs::permissions(base, fs::perms::all);
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  const std::string acl = AclGranting(65534);
  if (::setxattr(out.c_str(), "user.origin", "translators", 11, 0) != 0 ||
      ::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no extended attributes or ACLs: "
                 << std::strerror(errno);
  }
  const Result run = RunTool(base, "lexiweave");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadAll(out), kHeader + "\nnew\n");
  EXPECT_EQ(Attribute(out, "user.origin"), "translators");
  EXPECT_EQ(Attribute(out, "system.posix_acl_access"), acl);
  // The user the ACL names may still write it, where a second user can run.
  if (::geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0 &&
      ReachableByUnprivileged(base)) {
    std::vector<std::string> argv = WineUser::DropRoot();
    argv.insert(argv.end(), {"sh", "-c", "printf more >> \"$0\"", out.string()});
    EXPECT_EQ(RunProcess(argv, "/").status, 0) << "uid 65534 may no longer write the output";
  }
}

}  // namespace
}  // namespace e2e
