// Translations put back with --apply, end to end: the round trip from the
// merged file to the tables and back, a dry run that touches nothing, the
// command lines that do nothing, and runs ended at any moment while tables
// are replaced. The same suite runs the native binary and the .exe under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tree.h"
#include "tests/utf16_file.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using lexiweave::testing::Utf16File;

const std::string kBom = "\xEF\xBB\xBF";

class Apply : public TreeTest {
 protected:
  static std::string PlainArg0() { return g_program.wine() ? "lexiweave.exe" : "lexiweave"; }
  Result Run(const std::vector<std::string>& args) { return RunWithArguments(tree.root(), PlainArg0(), args); }
};

// Every file below `root`: its bytes, and the file it is (device, inode,
// modification time), so that a file written again with the same bytes
// shows.
struct Seen {
  std::string bytes;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime = 0;
  bool operator==(const Seen&) const = default;
};

std::map<std::string, Seen> Snapshot(const fs::path& root) {
  std::map<std::string, Seen> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    Seen s{e.is_regular_file() ? ReadAll(e.path()) : "(folder)", st.st_dev, st.st_ino,
           std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    files[fs::relative(e.path(), root).string()] = s;
  }
  return files;
}

const std::u16string kPotions = u"mark,name,en,tc\r\nitem_potion,Potion,Potion,\r\nitem_elixir,Elixir,Elixir,\r\n";

// The sheet as Excel saves it back ("CSV UTF-8": a byte-order mark, CR LF),
// with a column of the translator's own.
const std::string kSheet = kBom +
                           "mark,name,en,tc,notes\r\n"
                           "item_potion,Potion,Potion,藥水,\r\n"
                           "item_elixir,Elixir,Elixir (old),靈藥,\r\n"
                           "item_sword,Sword,Sword,劍,\r\n"
                           "ui_ok,OK,OK,確定,\r\n"
                           "ui_cancel,Cancel,Cancel,取消,\r\n"
                           "ui_quit,\"Quit, now\",Quit,\"離開, 現在\",done\r\n"
                           "键,名,Key,鍵,\r\n"
                           "ui_help,Help,Help,說明,\r\n";

TEST_F(Apply, RoundTripFromTheMergedFileBackIntoTheTables) {
  tree.Put("ui/buttons.csv", kBom + "mark,name,en,tc\r\nui_ok,OK,OK,\r\nui_cancel,Cancel,Cancel,取消\r\n"
                                    "ui_quit,\"Quit, now\",Quit,\r\n");
  tree.Put("items/potions.txt", Utf16File(kPotions, false));
  tree.Put("items/weapons.csv", "mark,name,en,tc\nitem_sword,Sword,Sword,劍\n");
  tree.Put("表格/中文.csv", "mark,name,en,tc\n键,名,Key,\n");
  if (!g_program.wine()) {
    ASSERT_EQ(::chmod((tree.root() / "ui/buttons.csv").c_str(), 0640), 0);
  }
  ASSERT_EQ(Run({}).status, 0);
  tree.Put("back.csv", kSheet);
  const std::string said =
      "back.csv:3: en changed since the sheet was made: the table row " + Shown("items/potions.txt") +
      ":3 has `Elixir`, the sheet `Elixir (old)`; the tc is of the old text\n"
      "back.csv:9: mark `ui_help` is in no table\n";
  const std::string figures = "有 tc 的 8 行: 回填 4 行, 写入 3 个表, 已相同 2 行, 未回填 2 行; tc 为空 0 行, 异常 0 处\n";

  // A dry run says what it would write, and touches nothing: no file, no
  // temporary, not a time.
  const auto before = Snapshot(tree.root());
  Result run = Run({"--apply", "back.csv", "--dry-run"});
  EXPECT_EQ(run.status, 1);
  const std::string dry = StartLine(tree.root()) + "可回填表: " + Shown("items/potions.txt") + ", 1 行\n" +
                          "可回填表: " + Shown("ui/buttons.csv") + ", 2 行\n" + "可回填表: " + Shown("表格/中文.csv") +
                          ", 1 行\n" + said + "回填结果: 试运行, 未写入任何文件: 有 tc 的 8 行: 可回填 4 行, 将写入 3 个表, " +
                          "已相同 2 行, 未回填 2 行; tc 为空 0 行, 异常 0 处\n";
  EXPECT_EQ(run.out, dry);
  EXPECT_TRUE(Snapshot(tree.root()) == before);
  run = Run({"--dry-run", "--apply", "back.csv"});
  EXPECT_EQ(run.out, dry);
  EXPECT_TRUE(Snapshot(tree.root()) == before);

  run = Run({"--apply", "back.csv"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine(tree.root()) + "回填表: " + Shown("items/potions.txt") + ", 1 行\n" + "回填表: " +
                         Shown("ui/buttons.csv") + ", 2 行\n" + "回填表: " + Shown("表格/中文.csv") + ", 1 行\n" +
                         said + "回填结果: " + figures);
  // Only the tc cells changed: the mark, CR LF and quotes of one table,
  // UTF-16 in another.
  EXPECT_EQ(tree.Get("ui/buttons.csv"), kBom + "mark,name,en,tc\r\nui_ok,OK,OK,確定\r\nui_cancel,Cancel,Cancel,取消\r\n"
                                               "ui_quit,\"Quit, now\",Quit,\"離開, 現在\"\r\n");
  EXPECT_EQ(tree.Get("items/potions.txt"),
            Utf16File(u"mark,name,en,tc\r\nitem_potion,Potion,Potion,藥水\r\nitem_elixir,Elixir,Elixir,\r\n", false));
  EXPECT_EQ(tree.Get("表格/中文.csv"), "mark,name,en,tc\n键,名,Key,鍵\n");
  // The table with nothing to change, the sheet and the merged file are the
  // very files they were; the others were replaced, and nothing else is there.
  const auto after = Snapshot(tree.root());
  for (const char* same : {"items/weapons.csv", "back.csv", "lexiweave.csv"}) {
    EXPECT_TRUE(after.at(same) == before.at(same)) << same;
  }
  EXPECT_NE(after.at("ui/buttons.csv").ino, before.at("ui/buttons.csv").ino);
  EXPECT_EQ(after.size(), before.size());
  if (!g_program.wine()) {
    struct stat st;
    ASSERT_EQ(::stat((tree.root() / "ui/buttons.csv").c_str(), &st), 0);
    EXPECT_EQ(Octal(st.st_mode & 07777), "0640");
  }

  // Again: what could be applied is the tables' now, and nothing is written.
  run = Run({"--apply", "back.csv"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("回填结果: 有 tc 的 8 行: 回填 0 行, 写入 0 个表, 已相同 6 行, 未回填 2 行"));
  EXPECT_TRUE(Snapshot(tree.root()) == after);

  // The next merge carries the translations.
  ASSERT_EQ(Run({}).status, 0);
  EXPECT_EQ(tree.Get("lexiweave.csv"),
            "mark,name,en,tc\r\nitem_potion,Potion,Potion,藥水\r\nitem_elixir,Elixir,Elixir,\r\n"
            "\nitem_sword,Sword,Sword,劍\n"
            "\r\nui_ok,OK,OK,確定\r\nui_cancel,Cancel,Cancel,取消\r\nui_quit,\"Quit, now\",Quit,\"離開, 現在\"\r\n"
            "\n键,名,Key,鍵\n");

  // Mended, the sheet applies whole: exit status 0.
  tree.Put("back.csv", ReplaceAll(ReplaceAll(kSheet, "Elixir (old)", "Elixir"), "ui_help,Help,Help,說明,\r\n", ""));
  run = Run({"--apply", "back.csv"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("回填结果: 有 tc 的 7 行: 回填 1 行, 写入 1 个表, 已相同 6 行, 未回填 0 行"));
}

// A sheet to put back is never taken for anything else: a command line that
// begins like --apply but is none of its forms does nothing, whatever it
// names, and says how --apply is used.
TEST_F(Apply, CommandLineThatIsNoneOfItsFormsDoesNothing) {
  tree.Put("ui/buttons.csv", "mark,name,en,tc\nui_ok,OK,OK,\n");
  // The translator's sheet, saved over the merged file it came from.
  tree.Put("lexiweave.csv", "mark,name,en,tc\nui_ok,OK,OK,確定\n");
  const auto before = Snapshot(tree.root());
  const std::string name = PlainArg0();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--apply"}, {"--dry-run"}, {"--apply", "lexiweave.csv", "--dryrun"}, {"--apply", "--dry-run"}}) {
    const Result run = Run(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "用法异常: --apply takes one FILE, and --dry-run before or after it: " + name +
                           " --apply FILE, or " + name + " --apply FILE --dry-run; nothing was done\n");
    EXPECT_TRUE(Snapshot(tree.root()) == before) << ::testing::PrintToString(args);
  }
  const Result run = Run({"--apply", "lexiweave.csv"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(tree.Get("ui/buttons.csv"), "mark,name,en,tc\nui_ok,OK,OK,確定\n");
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nui_ok,OK,OK,確定\n");
}

// A sheet that cannot be used is one line, and no table is touched.
TEST_F(Apply, SheetThatCannotBeUsedIsOneLineAndTouchesNoTable) {
  tree.Put("ui/buttons.csv", "mark,name,en,tc\nui_ok,OK,OK,\n");
  tree.Put("big5.csv", "mark,name,en,tc\r\nui_ok,OK,OK,\xBD\x54\xA9\x77\r\n");
  fs::create_directories(tree.root() / "folder.csv");
  const auto before = Snapshot(tree.root());
  const struct {
    std::string file, line;
  } cases[] = {
      {"missing.csv", "读文件异常: open missing.csv: "},
      {"folder.csv", "读文件异常: open folder.csv: "},
      {"big5.csv", "big5.csv:2: not UTF-8 at byte offset 29: saved in a local code page? Save it as CSV UTF-8 (in "
                   "Excel: File > Save As > \"CSV UTF-8 (Comma delimited)\") and apply it again; nothing was applied\n"},
  };
  for (const auto& c : cases) {
    const Result run = Run({"--apply", c.file});
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_THAT(run.out, StartsWith(StartLine(tree.root()) + c.line)) << c.file;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
    EXPECT_TRUE(Snapshot(tree.root()) == before) << c.file;
  }
}

// A table that cannot be replaced keeps its bytes and gives its failure
// line; its rows are said, and the other tables are written.
TEST_F(Apply, TableThatCannotBeReplacedKeepsItsBytesAndTheOthersAreWritten) {
  tree.Put("a/1.csv", "mark,name,en,tc\nk1,n,e,\n");
  tree.Put("b/2.csv", "mark,name,en,tc\nk2,n,e,\n");
  tree.Put("back.csv", "mark,en,tc\nk1,e,一\nk2,e,二\n");
  std::optional<Result> run;
  std::string skip;
  if (g_program.wine()) {
    // Another program reads it, sharing neither writing nor deletion.
    Holder hold(tree.root() / "a/1.csv", "read");
    ASSERT_EQ(hold.answer(), "held");
    run = Run({"--apply", "back.csv"});
  } else {
    // Its folder takes no new file from the runner, who may write the other.
    const fs::path a = tree.root() / "a", b = tree.root() / "b";
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(b.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown((b / "2.csv").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(a.c_str(), 0555), 0);
    run = RunUnprivileged(tree.root(), skip, {"--apply", "back.csv"});
    ::chmod(a.c_str(), 0755);
    if (!run) GTEST_SKIP() << skip;
  }
  EXPECT_EQ(run->status, 1);
  EXPECT_THAT(run->out, StartsWith(StartLine(tree.root()) + "写文件异常: open " + Shown()));
  EXPECT_THAT(run->out, HasSubstr("\n回填表: " + Shown("b/2.csv") + ", 1 行\n" + "back.csv:2: " + Shown("a/1.csv") +
                                  " could not be replaced (above), and keeps its old bytes\n回填结果: 有 tc 的 2 行: "
                                  "回填 1 行, 写入 1 个表, 已相同 0 行, 未回填 1 行; tc 为空 0 行, 异常 1 处\n"));
  EXPECT_EQ(tree.Get("a/1.csv"), "mark,name,en,tc\nk1,n,e,\n");
  EXPECT_EQ(tree.Get("b/2.csv"), "mark,name,en,tc\nk2,n,e,二\n");
  EXPECT_EQ(Entries(tree.root() / "a"), std::vector<std::string>{"1.csv"});
  EXPECT_EQ(Entries(tree.root() / "b"), std::vector<std::string>{"2.csv"});
}

// --- Ended at any moment --------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The program's process once it has printed its first line: Wine loading
// it takes most of a short run, and a Ctrl+C before it ends Wine alone.
pid_t Printing(Background& run) {
  const pid_t program = run.Program();
  const Clock::time_point start = Clock::now();
  while (program > 0 && run.Out().empty() && run.Running() && SecondsSince(start) < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return program;
}

// Files in the table folders that are no table: a temporary of a run.
std::vector<std::string> Strays(const fs::path& base, const std::vector<std::string>& tables) {
  std::vector<std::string> strays;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    const std::string rel = fs::relative(e.path(), base).string();
    if (e.is_regular_file() && rel != "back.csv" && std::count(tables.begin(), tables.end(), rel) == 0) {
      strays.push_back(rel);
    }
  }
  return strays;
}

// Runs ended at moments spread over the walk and the tables' replacing,
// by SIGKILL and the signals a user sends (under Wine, SIGINT comes as
// Ctrl+C): every table is its old bytes or its new, whole, and a run that
// says it is done wrote them all. SIGKILL may leave a temporary, in the
// instant between its naming and its rename, which the next run in that
// folder removes.
TEST_F(Apply, RunEndedAtAnyMomentLeavesEachTableOldOrNew) {
  const fs::path base = tree.root();
  const std::size_t rowsEach = g_program.wine() ? 4000 : 16000;  // tables of about 0.1 and 0.4 MiB
  std::vector<std::string> tables;
  std::map<std::string, std::string> oldBytes, newBytes;
  std::string sheet = "mark,name,en,tc\n";
  for (int f = 0; f < 4; ++f) {
    for (int t = 0; t < 10; ++t) {
      const std::string rel = std::string("f").append(std::to_string(f)).append("/t").append(std::to_string(t)).append(".csv");
      const std::string mark = std::string("k").append(std::to_string(f)).append("_").append(std::to_string(t));
      std::string filler;
      for (std::size_t r = 0; r < rowsEach; ++r) filler += "filler" + std::to_string(r) + "_" + mark + ",n,text,文本\n";
      oldBytes[rel] = std::string("mark,name,en,tc\n").append(mark).append(",n,e,\n").append(filler);
      newBytes[rel] = std::string("mark,name,en,tc\n").append(mark).append(",n,e,譯").append(mark).append("\n").append(filler);
      sheet += mark + ",n,e,譯" + mark + "\n";
      tables.push_back(rel);
    }
  }
  Write(base / "back.csv", sheet);
  const auto reset = [&] {
    for (const auto& [rel, bytes] : oldBytes) Write(base / rel, bytes);
  };
  const std::vector<std::string> args = {"--apply", "back.csv"};
  // How long a whole run takes once it prints: the quickest of two.
  double whole = 0;
  for (int i = 0; i < 2; ++i) {
    reset();
    Background run(base, {}, {}, args);
    ASSERT_GT(Printing(run), 0) << "the program did not start";
    const Clock::time_point start = Clock::now();
    const int status = run.Wait();
    whole = i == 0 ? SecondsSince(start) : std::min(whole, SecondsSince(start));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Out();
    for (const std::string& rel : tables) ASSERT_TRUE(ReadAll(base / rel) == newBytes[rel]) << rel;
  }
  const std::vector<int> signals =
      g_program.wine() ? std::vector<int>{SIGKILL, SIGINT} : std::vector<int>{SIGKILL, SIGTERM, SIGINT, SIGHUP};
  const int rounds = g_program.wine() ? 12 : 32;
  std::mt19937 rng(30);
  std::uniform_real_distribution<double> unit(0, 1);
  int ended = 0, mixed = 0;
  for (int i = 0; i < rounds; ++i) {
    const int sig = signals[static_cast<std::size_t>(i) % signals.size()];
    const double at = whole * 1.05 * unit(rng);
    SCOPED_TRACE("round " + std::to_string(i) + ": signal " + std::to_string(sig) + " after " + std::to_string(at) +
                 " s of about " + std::to_string(whole));
    reset();
    // A temporary that an earlier round left stays until a run writes a
    // table in its folder again.
    const std::vector<std::string> before = Strays(base, tables);
    Background run(base, {}, {}, args);
    if (Printing(run) > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(at));
      ::kill(run.Program(), sig);
    }
    const int status = run.Wait();
    const bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::size_t fresh = 0;
    for (const std::string& rel : tables) {
      const std::string now = ReadAll(base / rel);
      EXPECT_TRUE(now == oldBytes[rel] || now == newBytes[rel]) << rel << ": a mix of " << now.size() << " bytes";
      fresh += now == newBytes[rel];
    }
    // Wine reports a Windows process that SIGKILL ended as one that exited.
    if (completed && !(g_program.wine() && sig == SIGKILL)) {
      EXPECT_EQ(fresh, tables.size()) << "a run that says it is done left old tables";
    } else {
      ++ended;
      mixed += fresh > 0 && fresh < tables.size();
    }
    const auto left = [&] {
      std::vector<std::string> now = Strays(base, tables);
      std::erase_if(now, [&](const std::string& s) { return std::count(before.begin(), before.end(), s) != 0; });
      return now;
    };
    std::vector<std::string> strays = left();
    // Wine's server drops a file marked for deletion a moment after its
    // process ended.
    for (int k = 0; k < 200 && !strays.empty() && g_program.wine(); ++k) {
      ::usleep(10000);
      strays = left();
    }
    EXPECT_LE(strays.size(), sig == SIGKILL ? 1u : 0u) << ::testing::PrintToString(strays);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(ended, rounds / 4) << "most runs ended before their signal came";
  EXPECT_GT(mixed, 0) << "no run was ended while it replaced the tables";

  // The next run, with every table to replace, leaves nothing behind.
  reset();
  Background next(base, {}, {}, args);
  const int status = next.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << next.Out();
  for (const std::string& rel : tables) EXPECT_TRUE(ReadAll(base / rel) == newBytes[rel]) << rel;
  EXPECT_THAT(Strays(base, tables), ::testing::IsEmpty());
}

}  // namespace
}  // namespace e2e
