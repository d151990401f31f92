// The end of a run in a console: a console of the program's own (what a
// double-click gives) shows a summary and waits for a key; any other
// console, and every terminal on Linux, gets the lines alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/pty.h"
#include "tests/e2e/tree.h"

namespace e2e {
namespace {

// Far above what a start of Wine takes, even on a loaded machine; reached
// only by a program that waits when it should not, or never prints.
constexpr int kDeadline = 120;

const std::string kPrompt = "按任意键关闭窗口...";

class ConsoleEnd : public TreeTest {
 protected:
  // Wine started in the terminal, as a console window would start the
  // program; UTF-8, so that the terminal shows the labels as they are.
  std::vector<std::string> Wine(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "LC_ALL=C.UTF-8", "wine"});
    return args;
  }
};

TEST_F(ConsoleEnd, WineOwnConsoleShowsASummaryAndWaitsForAKey) {
  if (!g_program.wine()) GTEST_SKIP() << "a console of the program's own is the Windows case";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  tree.Put("t/c.csv", "short");
  const std::string output = Shown("lexiweave.csv");
  const struct {
    const char* what;
    bool hold;
    std::string lines;
    int status;
  } cases[] = {
      {"nothing failed", false,
       "读取表: " + Shown("t/a.csv") + "\n读取表异常: " + Shown("t/c.csv") +
           "\n合并结果: 合并 1 个表, 未合并 1 个, 异常 0 处, 已写入 " + output + "\n",
       0},
      {"a table held without sharing", true,
       "读取表: " + Shown("t/a.csv") + "\n读文件异常: open " + Shown("./t/b.csv") + ": ",
       1},
  };
  // Ctrl+C ends the wait as any key does, with the run's own status, not
  // with that of a process that Ctrl+C ended.
  for (const auto& c : cases) {
    for (const std::string key : {"x", "\x03"}) {
      SCOPED_TRACE(std::string(c.what) + (key == "x" ? ", the key x" : ", Ctrl+C"));
      std::unique_ptr<Holder> hold;
      if (c.hold) {
        tree.Put("t/b.csv", "mark,name,en,tc\nheld\n");
        hold = std::make_unique<Holder>(tree.root() / "t/b.csv", "none");
        ASSERT_EQ(hold->answer(), "held");
      }
      // Started alone in a terminal, Wine gives the program a console of its
      // own, with one process in it: what a double-click does.
      PtyRun run(Wine({g_program.exe}), tree.root());
      ASSERT_EQ(run.why(), "");
      ASSERT_TRUE(run.WaitFor(kPrompt, kDeadline)) << run.shown();
      EXPECT_TRUE(run.RunsFor(1.0)) << "it ended without a key";
      ASSERT_TRUE(run.Type(key));
      EXPECT_EQ(run.Wait(kDeadline), c.status);
      EXPECT_EQ(run.shown().rfind(StartLine(tree.root()) + c.lines, 0), 0u) << run.shown();
      if (c.hold) {
        EXPECT_NE(run.shown().find("\n读取表异常: " + Shown("t/b.csv") + "\n读取表异常: " +
                                   Shown("t/c.csv") +
                                   "\n合并结果: 合并 1 个表, 未合并 2 个, 异常 1 处, 已写入 " +
                                   output + "\n" + kPrompt),
                  std::string::npos)
            << run.shown();
      } else {
        EXPECT_EQ(run.shown(), StartLine(tree.root()) + c.lines + kPrompt);
      }
      EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk1,n,e,t\n");
    }
  }
}

// Started from cmd the console is shared, and with standard input from a
// file nobody could press a key: the lines of the run alone, and no wait.
TEST_F(ConsoleEnd, WineSharedConsoleOrRedirectedInputGetsTheLinesAlone) {
  if (!g_program.wine()) GTEST_SKIP() << "consoles are the Windows case";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
  } cases[] = {
      {"wine cmd /c", Wine({"cmd", "/c", WinePath(g_program.exe)}), ""},
      {"standard input from /dev/null", Wine({g_program.exe}), "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyRun run(c.argv, tree.root(), c.input);
    ASSERT_EQ(run.why(), "");
    EXPECT_EQ(run.Wait(kDeadline), 0) << "it waited, or failed; it showed:\n" << run.shown();
    EXPECT_EQ(run.shown(), StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n");
  }
}

TEST_F(ConsoleEnd, NativeTerminalGetsTheLinesAloneAndNoWait) {
  if (g_program.wine()) GTEST_SKIP() << "the Linux program";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  PtyRun run({"bash", "-c", "exec -a lexiweave \"$0\"", g_program.exe}, tree.root());
  ASSERT_EQ(run.why(), "");
  EXPECT_EQ(run.Wait(kDeadline), 0) << "it waited, or failed; it showed:\n" << run.shown();
  EXPECT_EQ(run.shown(), StartLine(tree.root()) + "读取表: " + Shown("t/a.csv") + "\n");
}

}  // namespace
}  // namespace e2e
