// Runs the built program on fixture trees: console bytes, output bytes and
// exit status. The same suite runs the native binary and the .exe under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBom = "\xEF\xBB\xBF";

class E2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) tree.Keep();
  }
  // The first argument that makes the working directory the base directory.
  static std::string PlainArg0() { return g_program.wine() ? "lexiweave.exe" : "lexiweave"; }
  Result RunHere(int stdoutFd = -1) { return RunTool(tree.root(), PlainArg0(), stdoutFd); }
  std::string Shown(const std::string& rel = "") { return ShownDir(tree.root()) + rel; }
  std::string StartLine() { return "项目路径: " + Shown() + "\n"; }

  TempTree tree;
};

TEST_F(E2E, MergesATreeByteForByte) {
  tree.Put("lexiweave.csv", "an older output, longer than the new one will be ......................"
                            "................................................................");
  tree.Put("base.csv", "mark,name,en,tc\nROOT,,,\n");
  tree.Put("a/1.csv", "mark,name,en,tc\r\nk1,n1,e1,t1\r\nk2,,,\r\n");
  tree.Put("a/2.csv", "mark,name,en,tc\nk3,,,,t3\n");
  tree.Put("a/2.csv.meta", "guid: 0123456789abcdef\n");
  tree.Put("a/short.csv", "k,n,e,t\n");
  tree.Put("a/nested/deep.csv", "mark,name,en,tc\nDEEP,,,\n");
  tree.Put("B/x.csv", kBom + "mark,name,en,tc\nk4,n4,e4,t4");
  tree.Put("Log/L.csv", "mark,name,en,tc\nLOG,,,,,\n");
  tree.Put("log/l.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put("vv/v.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put(".git/g.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put("a/.hidden.csv", "mark,name,en,tc\nSKIPPED\n");
  tree.Put("表格/中文.csv", "mark,name,en,tc\n键,名,英,繁\n");

  const Result run = RunHere();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine() +
                         "读取表: " + Shown("B/x.csv") + "\n"
                         "读取表: " + Shown("Log/L.csv") + "\n"
                         "读取表: " + Shown("a/1.csv") + "\n"
                         "读取表: " + Shown("a/2.csv") + "\n"
                         "读取表异常: " + Shown("a/short.csv") + "\n"
                         "读取表: " + Shown("表格/中文.csv") + "\n");
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc" + kBom + "\nk4,n4,e4,t4" +
                                           "\nLOG,,\n"
                                           "\r\nk1,n1,e1,t1\r\nk2\r\n"
                                           "\nk3,t3\n"
                                           "\n键,名,英,繁\n");
  // Nothing but the output is left behind in the base directory.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tree.root())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
}

TEST_F(E2E, NothingToMergeWritesTheBareHeader) {
  tree.Put("log/a.csv", "mark,name,en,tc\nx,y,z,w\n");
  tree.Put("empty/.keep", "");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine());
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc");
}

TEST_F(E2E, BaseDirectoryComesFromTheSlashPartOfTheFirstArgument) {
  fs::create_directories(tree.root() / "sub");
  fs::create_directories(tree.root() / "My Tools");
  const fs::path root = tree.root();
  const fs::path sub = root / "sub";
  struct Case {
    std::string arg0;
    fs::path base;
  };
  std::vector<Case> cases;
  if (g_program.wine()) {
    // Under Wine the text is the whole command line, as a caller passes it.
    std::string slashRoot = WinePath(root);
    for (char& c : slashRoot) {
      if (c == '\\') c = '/';
    }
    cases = {
        {"lexiweave.exe", root},
        {WinePath(sub / "lexiweave.exe"), root},  // backslashes only: working directory
        {".\\lexiweave.exe", root},
        {"./lexiweave.exe", root},
        {"sub/lexiweave.exe", sub},
        {"sub/../lexiweave.exe", root},
        {slashRoot + "//sub/./lexiweave.exe", sub},
        {"\"" + slashRoot + "/My Tools/lexiweave.exe\" more args", root / "My Tools"},
        {"  \t sub/lexiweave.exe", sub},
        {"\"\" sub/lexiweave.exe", root},
        {" \t ", root},  // no argument at all
        {"", root},      // empty: the program's own path, with backslashes
    };
  } else {
    cases = {
        {"lexiweave", root},
        {"./lexiweave", root},
        {"sub/lexiweave", sub},
        {"sub/../lexiweave", root},
        {"sub//./x/../lexiweave", sub},
        {(sub / "lexiweave").string(), sub},
        {(root / "My Tools/lexiweave").string(), root / "My Tools"},
        {"", root},
    };
  }
  for (const Case& c : cases) {
    for (const fs::path& dir : {root, sub, root / "My Tools"}) fs::remove(dir / "lexiweave.csv");
    const Result run = RunTool(root, c.arg0);
    EXPECT_EQ(run.status, 0) << c.arg0;
    EXPECT_EQ(run.out, "项目路径: " + ShownDir(c.base) + "\n") << c.arg0;
    EXPECT_TRUE(fs::exists(c.base / "lexiweave.csv")) << c.arg0;
  }
}

TEST_F(E2E, LongPathsWorkLikeShortOnes) {
  // Folder and file names long enough that every full path passes 248 bytes,
  // in the table folder and in the base directory itself.
  const std::string deep(200, 'c');
  const std::string file = std::string(60, 'd') + ".csv";
  tree.Put(deep + "/" + file, "mark,name,en,tc\nlong,,,path\n");
  tree.Put(deep + "/" + std::string(60, 'e') + ".meta", "skipped");
  const fs::path base = tree.root() / std::string(120, 'f') / std::string(120, 'g');
  tree.Put(base.lexically_relative(tree.root()).string() + "/t/x.csv", "mark,name,en,tc\nin base\n");

  Result run = RunHere();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine() + "读取表: " + Shown(deep + "/" + file) + "\n");
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nlongpath\n");

  std::string arg0 = (base / (g_program.wine() ? "lexiweave.exe" : "lexiweave")).string();
  if (g_program.wine()) arg0 = "Z:" + arg0;
  run = RunTool(tree.root(), arg0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "项目路径: " + ShownDir(base) + "\n读取表: " + ShownDir(base) + "t/x.csv\n");
  EXPECT_EQ(tree.Get(base.lexically_relative(tree.root()).string() + "/lexiweave.csv"),
            "mark,name,en,tc\nin base\n");
}

TEST_F(E2E, OutputThatIsADirectoryFailsTheRunAndStaysADirectory) {
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  fs::create_directories(tree.root() / "lexiweave.csv");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine() + "读取表: " + Shown("t/a.csv") + "\n" + "写文件异常: open " +
                         Shown("/lexiweave.csv") + ": is a directory\n");
  EXPECT_TRUE(fs::is_directory(tree.root() / "lexiweave.csv"));
}

TEST_F(E2E, OutputInAMissingFolderIsNotCreated) {
  // The base directory vanishes between start-up and the write: simulated
  // by a first argument that names a folder that does not exist.
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  const std::string arg0 = g_program.wine() ? "gone/lexiweave.exe" : "gone/lexiweave";
  const Result run = RunTool(tree.root(), arg0);
  EXPECT_EQ(run.status, 1);
  const std::string base = ShownDir(tree.root() / "gone");
  EXPECT_THAT(run.out, StartsWith("项目路径: " + base + "\n写文件异常: open " + base +
                                  "/lexiweave.csv: "));
  EXPECT_FALSE(fs::exists(tree.root() / "gone"));
}

TEST_F(E2E, ClosedStandardOutputLosesLinesNotTheMerge) {
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: every write fails
  const Result run = RunHere(fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk,n,e,t\n");
}

TEST_F(E2E, NativeUnreadableTableGivesTwoLinesAndTheWalkGoesOn) {
  if (g_program.wine()) GTEST_SKIP() << "Wine follows or hides dangling links; see the held-file case";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  fs::create_symlink("nowhere.csv", tree.root() / "t/b.csv");
  fs::create_directories(tree.root() / "t/real-dir");
  fs::create_directory_symlink("real-dir", tree.root() / "t/c-link");
  tree.Put("t/d.csv", "mark,name,en,tc\nk2,n,e,t\n");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine() + "读取表: " + Shown("t/a.csv") + "\n" +
                         "读文件异常: open " + Shown("./t/b.csv") + ": No such file or directory\n" +
                         "读取表异常: " + Shown("t/b.csv") + "\n" +
                         "读文件异常: read " + Shown("./t/c-link") + ": Is a directory\n" +
                         "读取表异常: " + Shown("t/c-link") + "\n" +
                         "读取表: " + Shown("t/d.csv") + "\n");
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk1,n,e,t\n\nk2,n,e,t\n");
}

TEST_F(E2E, NativeFifoAmongTablesDoesNotHang) {
  if (g_program.wine()) GTEST_SKIP() << "a FIFO is a Linux matter";
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  ASSERT_EQ(::mkfifo((tree.root() / "t/pipe").c_str(), 0644), 0);
  const Result run = RunHere();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, StartLine() + "读取表: " + Shown("t/a.csv") + "\n" + "读取表异常: " +
                         Shown("t/pipe") + "\n");
}

TEST_F(E2E, NativeDeletedWorkingDirectoryTouchesNothing) {
  if (g_program.wine()) GTEST_SKIP() << "Wine cannot start in a deleted folder";
  const fs::path gone = tree.root() / "gone";
  fs::create_directories(gone);
  // The child deletes its own working directory, then runs the program.
  const std::string script = "rmdir \"$PWD\" && exec -a lexiweave \"$0\"";
  const Result run = RunProcess({"bash", "-c", script, g_program.exe}, gone);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith("项目路径异常: resolve .: "));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

TEST_F(E2E, NativeOutputThatMayNotBeWrittenStaysAsItWas) {
  if (g_program.wine()) GTEST_SKIP() << "Wine as root ignores the read-only attribute";
  // Root may write anything, so the program runs as an unprivileged user.
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    if (::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv to drop root";
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {"bash", "-c", "exec -a lexiweave \"$0\"", g_program.exe});
  tree.Put("t/a.csv", "mark,name,en,tc\nk,n,e,t\n");
  tree.Put("lexiweave.csv", "old output");
  using fs::perms;
  const struct {
    const char* what;
    perms folder, file;
  } cases[] = {
      {"read-only file", perms::all, perms::owner_read | perms::group_read | perms::others_read},
      {"folder not writable", perms::owner_all | perms::group_read | perms::group_exec |
                                  perms::others_read | perms::others_exec,
       perms::all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(tree.root(), c.folder);
    fs::permissions(tree.root() / "lexiweave.csv", c.file);
    const Result run = RunProcess(argv, tree.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("\n写文件异常: open " + Shown("/lexiweave.csv") +
                                   ": Permission denied\n"));
    EXPECT_EQ(tree.Get("lexiweave.csv"), "old output");
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.root()), fs::directory_iterator()), 2);
  }
}

// --- Windows behaviour, for the .exe under Wine ------------------------------

// Holds a file open in another Windows process until destroyed.
class Holder {
 public:
  Holder(const fs::path& file, const std::string& share) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("wine", "wine", g_program.helper.c_str(), "hold", WinePath(file).c_str(),
               share.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char buf[64] = {};
    std::size_t n = 0;
    while (n < sizeof buf - 1) {
      const ssize_t k = ::read(out[0], buf + n, 1);
      if (k <= 0 || buf[n] == '\n') break;
      n += static_cast<std::size_t>(k);
    }
    ::close(out[0]);
    answer_ = std::string(buf, n);
    if (!answer_.empty() && answer_.back() == '\r') answer_.pop_back();  // text-mode stdout
  }
  ~Holder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string answer_;
};

TEST_F(E2E, WineTableHeldWithoutSharingGivesTwoLines) {
  if (!g_program.wine()) GTEST_SKIP() << "Windows sharing rules";
  tree.Put("t/a.csv", "mark,name,en,tc\nk1,n,e,t\n");
  tree.Put("t/b.csv", "mark,name,en,tc\nheld\n");
  tree.Put("t/c.csv", "mark,name,en,tc\nk2,n,e,t\n");
  Holder hold(tree.root() / "t/b.csv", "none");
  ASSERT_EQ(hold.answer(), "held");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("读取表: " + Shown("t/a.csv") + "\n读文件异常: open " +
                                 Shown("./t/b.csv") + ": "));
  EXPECT_THAT(run.out, HasSubstr("\n读取表异常: " + Shown("t/b.csv") + "\n读取表: " +
                                 Shown("t/c.csv") + "\n"));
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk1,n,e,t\n\nk2,n,e,t\n");
}

TEST_F(E2E, WineTableSharedForReadingIsRead) {
  if (!g_program.wine()) GTEST_SKIP() << "Windows sharing rules";
  tree.Put("t/a.csv", "mark,name,en,tc\nopen elsewhere\n");
  Holder hold(tree.root() / "t/a.csv", "readwrite");
  ASSERT_EQ(hold.answer(), "held");
  const Result run = RunHere();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nopen elsewhere\n");
}

TEST_F(E2E, WineOutputHeldByAReaderKeepsItsOldContent) {
  if (!g_program.wine()) GTEST_SKIP() << "Windows sharing rules";
  tree.Put("t/a.csv", "mark,name,en,tc\nnew\n");
  for (const char* share : {"read", "readwrite"}) {
    SCOPED_TRACE(share);
    tree.Put("lexiweave.csv", "old output");
    Result run;
    {
      Holder hold(tree.root() / "lexiweave.csv", share);
      ASSERT_EQ(hold.answer(), "held");
      run = RunHere();
    }
    // Whatever the system allows, the file is wholly old or wholly new, the
    // exit status says which, and no temporary file is left.
    const std::string now = tree.Get("lexiweave.csv");
    if (run.status == 0) {
      EXPECT_EQ(now, "mark,name,en,tc\nnew\n");
    } else {
      EXPECT_EQ(now, "old output");
      EXPECT_THAT(run.out, HasSubstr("写文件异常: "));
    }
    if (std::string(share) == "read") {
      // A reader that does not share writing refuses us at the probe.
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.out, HasSubstr("写文件异常: open " + Shown("/lexiweave.csv") + ": "));
    }
    int files = 0;
    for (const auto& e : fs::directory_iterator(tree.root())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
  }
}

TEST_F(E2E, WineConsoleShowsTheLabelsWhateverTheCodePage) {
  if (!g_program.wine()) GTEST_SKIP() << "console output is the Windows path";
  tree.Put("表/中.csv", "mark,name,en,tc\nk,n,e,t\n");
  // Under a pseudo-terminal Wine gives the program a console; what it shows
  // arrives in the terminal's UTF-8.
  const std::string cmdFile = (tree.root() / "cmd.txt").string();
  {
    std::ofstream(cmdFile, std::ios::binary)
        << WinePath(fs::absolute(g_program.exe)) << "\n" << "lexiweave.exe";
  }
  const std::string inner = "wine '" + g_program.helper + "' launch '" + WinePath(cmdFile) + "'";
  const Result run = RunProcess({"env", "LC_ALL=C.UTF-8", "script", "-qec", inner, "/dev/null"},
                             tree.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("项目路径: " + Shown()));
  EXPECT_THAT(run.out, HasSubstr("读取表: " + Shown("表/中.csv")));
  EXPECT_EQ(tree.Get("lexiweave.csv"), "mark,name,en,tc\nk,n,e,t\n");
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--exe") == 0) e2e::g_program.exe = argv[i + 1];
    if (std::strcmp(argv[i], "--helper") == 0) e2e::g_program.helper = argv[i + 1];
  }
  if (e2e::g_program.exe.empty()) {
    std::cerr << "usage: lexiweave_e2e --exe <program> [--helper <win_helper.exe>]\n";
    return 2;
  }
  e2e::g_program.exe = e2e::fs::absolute(e2e::g_program.exe).string();
  if (!e2e::g_program.helper.empty()) {
    e2e::g_program.helper = e2e::fs::absolute(e2e::g_program.helper).string();
  }
  ::signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
