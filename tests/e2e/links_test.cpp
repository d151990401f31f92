// Links another user plants where others may write, tried as that user
// would: on the output, on a table, on a folder on the way, and swapped in
// and out while runs go on. Such a link is never followed; the runner's own
// links, and any link in a folder only the runner may write, are followed as
// ever. Needs root, to give links to a second user (uid 65534).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLinuxOnly = "Linux links and owners; the Windows program has none";
const std::string kNotFollowed =
    "a link that another user owns, in a folder others may write: not followed";

constexpr uid_t kRunner = 0;  // the tests run as root, the only one who may give a link away
constexpr uid_t kOther = 65534;

// Rows that only the planted file holds: seen in a console line or an output,
// they show that the planted link was followed.
const std::string kSecretMark = "secret-7c1e9f";
const std::string kSecret = kHeader + "\n" + kSecretMark + ",n,e,t\n";
const std::string kVictim = "the runner's own file, which nobody else may make it write\n";

// Makes `dir`, on the way too, and gives it `mode` and `owner` (the group
// follows the owner). Empty, or what went wrong.
std::string Folder(const fs::path& dir, mode_t mode, uid_t owner) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "mkdir " + dir.string() + ": " + ec.message();
  if (::chown(dir.c_str(), owner, owner) != 0 || ::chmod(dir.c_str(), mode) != 0) {
    return dir.string() + ": " + std::strerror(errno);
  }
  return "";
}

// A link at `at` holding `text`, handed to `owner` as if that user had made it.
std::string Plant(const fs::path& at, const std::string& text, uid_t owner) {
  if (::symlink(text.c_str(), at.c_str()) != 0) {
    return "symlink " + at.string() + ": " + std::strerror(errno);
  }
  if (::lchown(at.c_str(), owner, owner) != 0) {
    return "lchown " + at.string() + ": " + std::strerror(errno);
  }
  return "";
}

std::string LinkText(const fs::path& p) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(p, ec);
  return ec ? "(not a link: " + ec.message() + ")" : text.string();
}

// What a file was before the run: its bytes and the file itself, which a
// replacement would change even with the same bytes.
struct Snapshot {
  explicit Snapshot(const fs::path& p) : bytes(ReadAll(p)) {
    struct stat st = {};
    if (::lstat(p.c_str(), &st) == 0) {
      ino = st.st_ino;
      mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
  }
  bool operator==(const Snapshot& o) const {
    return bytes == o.bytes && ino == o.ino && mtime == o.mtime;
  }
  std::string bytes;
  ino_t ino = 0;
  long long mtime = 0;
};

std::string Merged(const fs::path& base, const std::string& rel) {
  return "读取表: " + ShownDir(base) + rel + "\n";
}
// The two lines of a table that is not followed, as for any table that
// cannot be read.
std::string TableRefused(const fs::path& base, const std::string& rel) {
  return "读文件异常: open " + ShownDir(base) + "./" + rel + ": " + kNotFollowed + "\n" +
         "读取表异常: " + ShownDir(base) + rel + "\n";
}
std::string OutputRefused(const fs::path& base) {
  return "写文件异常: open " + ShownDir(base) + "/lexiweave.csv: " + kNotFollowed + "\n";
}
// The merge of tables of one row each.
std::string Output(const std::vector<std::string>& rows) {
  std::string out = kHeader;
  for (const std::string& r : rows) out += "\n" + r + ",n,e,t\n";
  return out;
}

// Where a link sits: the folder's mode and owner, and the link's owner.
struct Place {
  const char* row;
  mode_t mode;
  uid_t folderOwner;
  uid_t linkOwner;
};

// Another user's link in a folder others may write, or that is another
// user's: never followed.
const Place kPlanted[] = {
    {"0777", 0777, kRunner, kOther},
    // As in /tmp; where the system guards such links itself, the run still
    // says why in its own words.
    {"1777", 01777, kRunner, kOther},
    {"0775-the-group-may-write", 0775, kRunner, kOther},
    {"0757-everyone-may-write", 0757, kRunner, kOther},
    {"0755-of-the-other-user", 0755, kOther, kOther},
    // The system's guard of sticky folders lets this one through: the link
    // and the folder have one owner.
    {"1777-of-the-other-user", 01777, kOther, kOther},
};

// The runner's own links anywhere, and any link in a folder only the runner
// may write: followed as ever.
const Place kFollowed[] = {
    {"0777-link-of-the-runner", 0777, kRunner, kRunner},
    {"1777-link-of-the-runner", 01777, kRunner, kRunner},
    {"0755-of-the-runner-link-of-the-other-user", 0755, kRunner, kOther},
    {"0755-of-the-other-user-link-of-the-runner", 0755, kOther, kRunner},
};

// base/a/a.csv, base/ui/b.csv and base/z/z.csv of one row each; the secret
// and the victim lie outside base, in folders only the runner may enter.
struct Tree {
  explicit Tree(const fs::path& dir)
      : dir(dir),
        base(dir / "base"),
        ui(base / "ui"),
        secret(dir / "hidden/secret.csv"),
        victim(dir / "outside/victim.csv") {
    Write(base / "a/a.csv", kHeader + "\nk1,n,e,t\n");
    Write(ui / "b.csv", kHeader + "\nk2,n,e,t\n");
    Write(base / "z/z.csv", kHeader + "\nk3,n,e,t\n");
    Write(secret, kSecret);
    Write(victim, kVictim);
    ::chmod(secret.c_str(), 0600);
    ::chmod(secret.parent_path().c_str(), 0700);
    ::chmod(victim.parent_path().c_str(), 0700);
  }
  fs::path dir, base, ui, secret, victim;
};

// What a run whose link at ui/c.csv was not followed printed and made.
void ExpectTableRefused(const Tree& t, const Result& run) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine(t.base) + Merged(t.base, "a/a.csv") + Merged(t.base, "ui/b.csv") +
                         TableRefused(t.base, "ui/c.csv") + Merged(t.base, "z/z.csv"));
  const std::string out = ReadAll(t.base / "lexiweave.csv");
  EXPECT_THAT(out, Not(HasSubstr(kSecretMark)));
  EXPECT_EQ(out, Output({"k1", "k2", "k3"}));
}

// What a run whose link at lexiweave.csv was not followed printed and left:
// the victim as it was before the run (`victim`) and alone in its folder,
// and nothing new in the base folder.
void ExpectOutputRefused(const Tree& t, const Snapshot& victim, const Result& run) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, StartLine(t.base) + Merged(t.base, "t/a.csv") + OutputRefused(t.base));
  EXPECT_TRUE(Snapshot(t.victim) == victim)
      << "the victim was written: \"" << ReadAll(t.victim) << "\"";
  EXPECT_THAT(Entries(t.victim.parent_path()), ElementsAre("victim.csv"));
  EXPECT_THAT(Entries(t.base), ElementsAre("lexiweave.csv", "t"));
}

void ExpectTableFollowed(const Tree& t, const Result& run) {
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, StartLine(t.base) + Merged(t.base, "a/a.csv") + Merged(t.base, "ui/b.csv") +
                         Merged(t.base, "ui/c.csv") + Merged(t.base, "z/z.csv"));
  EXPECT_EQ(ReadAll(t.base / "lexiweave.csv"), Output({"k1", "k2", kSecretMark, "k3"}));
}

// The tree for an output link: base/t/a.csv, and the link the row makes.
void PutOutputTable(const Tree& t) {
  fs::remove_all(t.base / "a");
  fs::remove_all(t.ui);
  fs::remove_all(t.base / "z");
  Write(t.base / "t/a.csv", kHeader + "\nk1,n,e,t\n");
}

class Links : public TreeTest {
 protected:
  void SetUp() override {
    if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root, to give links to another user (lchown) and stage its folders";
    }
  }
};

// --- Planted on the output or on a table ------------------------------------------

TEST_F(Links, NativeOutputLinkPlantedInAFolderOthersMayWriteIsRefusedAtOpen) {
  for (const Place& p : kPlanted) {
    SCOPED_TRACE(p.row);
    const Tree t(tree.root() / p.row);
    PutOutputTable(t);
    const fs::path link = t.base / "lexiweave.csv";
    ASSERT_EQ(Plant(link, t.victim.string(), p.linkOwner), "");
    ASSERT_EQ(Folder(t.base, p.mode, p.folderOwner), "");
    const Snapshot victim(t.victim);
    ExpectOutputRefused(t, victim, RunTool(t.base, "lexiweave"));
    EXPECT_EQ(LinkText(link), t.victim.string());
  }
}

TEST_F(Links, NativeTableLinkPlantedInAFolderOthersMayWriteIsRefusedAndTheRestMerged) {
  for (const Place& p : kPlanted) {
    SCOPED_TRACE(p.row);
    const Tree t(tree.root() / p.row);
    ASSERT_EQ(Plant(t.ui / "c.csv", t.secret.string(), p.linkOwner), "");
    ASSERT_EQ(Folder(t.ui, p.mode, p.folderOwner), "");
    const Result run = RunTool(t.base, "lexiweave");
    ExpectTableRefused(t, run);
    EXPECT_EQ(ReadAll(t.secret), kSecret);
  }
}

// --- Planted on the way -------------------------------------------------------------

// The first link is the runner's own, in a folder only the runner may write;
// the way it leads passes a link in dir/shared, placed as a Place says:
// `pub` leads to the folder of the secret (or the victim), `hop` to the
// file itself. For the output, `{file}` is victim.csv, for a table
// secret.csv; `{shared}` is the absolute path of dir/shared.
struct Way {
  const char* row;
  bool output;       // the link is the output; else ui/c.csv
  const char* text;  // the first link's text
};

const Way kWays[] = {
    {"table-through-a-folder-link", false, "../../shared/pub/{file}"},
    {"table-absolute-through-a-folder-link", false, "{shared}/pub/{file}"},
    {"table-to-a-link", false, "../../shared/hop"},
    {"output-through-a-folder-link", true, "../shared/pub/{file}"},
    {"output-absolute-through-a-folder-link", true, "{shared}/pub/{file}"},
    {"output-to-a-link", true, "../shared/hop"},
    // Nothing there yet: the file a run would make at the end of the way.
    {"output-to-a-new-file-through-a-folder-link", true, "../shared/pub/new.csv"},
};

// Stages `w` with dir/shared placed as `p`; returns the first link.
fs::path StageWay(const Tree& t, const Way& w, const Place& p, std::string& error) {
  const fs::path shared = t.dir / "shared";
  const fs::path to = w.output ? t.victim : t.secret;
  if (w.output) PutOutputTable(t);
  error = Folder(shared, 0755, kRunner);
  if (error.empty()) error = Plant(shared / "pub", to.parent_path().string(), p.linkOwner);
  if (error.empty()) error = Plant(shared / "hop", to.string(), p.linkOwner);
  if (error.empty()) error = Folder(shared, p.mode, p.folderOwner);
  std::string text = ReplaceAll(w.text, "{shared}", shared.string());
  text = ReplaceAll(text, "{file}", to.filename().string());
  const fs::path first = w.output ? t.base / "lexiweave.csv" : t.ui / "c.csv";
  if (error.empty()) error = Plant(first, text, kRunner);
  if (error.empty()) error = Folder(t.base, 0755, kRunner);
  if (error.empty() && !w.output) error = Folder(t.ui, 0755, kRunner);
  return first;
}

TEST_F(Links, NativeLinkPlantedOnTheWayOfTheRunnersOwnLinkIsRefused) {
  for (const Place& p : kPlanted) {
    for (const Way& w : kWays) {
      SCOPED_TRACE(std::string(p.row) + ": " + w.row);
      const Tree t(tree.root() / p.row / w.row);
      std::string error;
      const fs::path first = StageWay(t, w, p, error);
      ASSERT_EQ(error, "");
      const std::string text = LinkText(first);
      const Snapshot victim(t.victim);
      const Result run = RunTool(t.base, "lexiweave");
      if (!w.output) {
        ExpectTableRefused(t, run);
      } else {
        ExpectOutputRefused(t, victim, run);
      }
      EXPECT_EQ(LinkText(first), text);
      EXPECT_EQ(ReadAll(t.secret), kSecret);
    }
  }
}

// --- What stays as it was -----------------------------------------------------------

TEST_F(Links, NativeLinksOfTheRunnerOrInItsOwnFoldersAreFollowed) {
  for (const Place& p : kFollowed) {
    {
      SCOPED_TRACE(std::string(p.row) + ": table");
      const Tree t(tree.root() / p.row / "table");
      ASSERT_EQ(Plant(t.ui / "c.csv", t.secret.string(), p.linkOwner), "");
      ASSERT_EQ(Folder(t.ui, p.mode, p.folderOwner), "");
      ExpectTableFollowed(t, RunTool(t.base, "lexiweave"));
    }
    {
      SCOPED_TRACE(std::string(p.row) + ": output");
      const Tree t(tree.root() / p.row / "output");
      PutOutputTable(t);
      const fs::path link = t.base / "lexiweave.csv";
      ASSERT_EQ(Plant(link, t.victim.string(), p.linkOwner), "");
      ASSERT_EQ(Folder(t.base, p.mode, p.folderOwner), "");
      const Result run = RunTool(t.base, "lexiweave");
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, StartLine(t.base) + Merged(t.base, "t/a.csv"));
      // Through the link, the file it leads to is replaced; the link stays.
      EXPECT_EQ(ReadAll(t.victim), Output({"k1"}));
      EXPECT_EQ(LinkText(link), t.victim.string());
      EXPECT_THAT(Entries(t.base), ElementsAre("lexiweave.csv", "t"));
      EXPECT_THAT(Entries(t.victim.parent_path()), ElementsAre("victim.csv"));
    }
    for (const Way& w : kWays) {
      SCOPED_TRACE(std::string(p.row) + ": " + w.row);
      const Tree t(tree.root() / p.row / w.row);
      std::string error;
      const fs::path first = StageWay(t, w, p, error);
      ASSERT_EQ(error, "");
      const std::string text = LinkText(first);
      const Result run = RunTool(t.base, "lexiweave");
      if (!w.output) {
        ExpectTableFollowed(t, run);
      } else {
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out, StartLine(t.base) + Merged(t.base, "t/a.csv"));
        const bool fresh = std::string(w.text).find("new.csv") != std::string::npos;
        EXPECT_EQ(ReadAll(t.victim.parent_path() / (fresh ? "new.csv" : "victim.csv")),
                  Output({"k1"}));
        if (fresh) {
          EXPECT_EQ(ReadAll(t.victim), kVictim);
        }
      }
      EXPECT_EQ(LinkText(first), text);
    }
  }
}

// --- Swapped while the runs go on -------------------------------------------------

// Swaps two entries of one folder with one rename(2) each (RENAME_EXCHANGE),
// over and over, until stopped: what a user who may write the folder can do
// while a run goes on, with entries made beforehand.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b)
      : thread_([this, a, b] {
          while (!stop_.load()) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
              error_ = a.string() + " and " + b.string() + ": " + std::strerror(errno);
              return;
            }
          }
        }) {}
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  ~Swapper() { Stop(); }
  /// Empty, or why a swap failed.
  const std::string& Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

// Every regular file under `dir`, links not followed, that holds `text`.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    if (ReadAll(e.path()).find(text) != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

TEST_F(Links, NativeLinksSwappedInWhileRunsGoOnAreNeverFollowed) {
  {
    const fs::path a = tree.root() / "probe-a", b = tree.root() / "probe-b";
    Write(a, "a");
    Write(b, "b");
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
      GTEST_SKIP() << "this file system swaps no entries (RENAME_EXCHANGE): "
                   << std::strerror(errno);
    }
  }
  // In a base folder that everyone may write, three entries go back and
  // forth between a harmless one and one that uid 65534 planted:
  //   t/c.csv (t: 0777)  a table   <-> a link to a secret table;
  //   ui                 a folder  <-> a link to a folder with a secret c.csv,
  //                                    so that the walk may list a real
  //                                    folder and meet the link when it
  //                                    opens it;
  //   lexiweave.csv      a file    <-> a link to the victim.
  // Names with a leading "." hold the other half: the walk passes them over.
  const fs::path dir = tree.root() / "race";
  const fs::path base = dir / "base";
  const fs::path secretFolder = dir / "hidden-folder";
  const fs::path secretFile = dir / "hidden/secret.csv";
  const fs::path victim = dir / "outside/victim.csv";
  const std::string kFolderMark = "folder-secret-3b8d20";
  Write(base / "a/a.csv", kHeader + "\nk1,n,e,t\n");
  Write(base / "t/c.csv", kHeader + "\nkt,n,e,t\n");
  Write(base / "ui/c.csv", kHeader + "\nku,n,e,t\n");
  Write(secretFile, kSecret);
  Write(secretFolder / "c.csv", kHeader + "\n" + kFolderMark + ",n,e,t\n");
  Write(victim, kVictim);
  for (const fs::path& p : {secretFile.parent_path(), secretFolder, victim.parent_path()}) {
    ::chmod(p.c_str(), 0700);
  }
  ASSERT_EQ(Plant(base / "t/.c-alt", secretFile.string(), kOther), "");
  ASSERT_EQ(Plant(base / ".ui-alt", secretFolder.string(), kOther), "");
  ASSERT_EQ(Folder(base / "t", 0777, kRunner), "");
  ASSERT_EQ(Folder(base, 0777, kRunner), "");
  const Snapshot before(victim);

  // Many runs: a check that comes a moment before the open it guards loses
  // only now and then.
  constexpr int kRuns = 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int runs = 0;
  int tableMet = 0, tableMerged = 0, folderMet = 0, outputMet = 0;
  while (runs < kRuns && std::chrono::steady_clock::now() < deadline) {
    ++runs;
    SCOPED_TRACE("run " + std::to_string(runs));
    // The output half is made again each time: a run's rename may have
    // replaced the link.
    fs::remove(base / "lexiweave.csv");
    fs::remove(base / ".out-alt");
    Write(base / "lexiweave.csv", "old output");
    ASSERT_EQ(Plant(base / ".out-alt", victim.string(), kOther), "");
    Result run;
    {
      Swapper table(base / "t/c.csv", base / "t/.c-alt");
      Swapper folder(base / "ui", base / ".ui-alt");
      Swapper output(base / "lexiweave.csv", base / ".out-alt");
      run = RunTool(base, "lexiweave");
      ASSERT_EQ(table.Stop(), "");
      ASSERT_EQ(folder.Stop(), "");
      ASSERT_EQ(output.Stop(), "");
    }
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << "\n" << run.out;
    for (const std::string& mark : {kSecretMark, kFolderMark}) {
      EXPECT_THAT(run.out, Not(HasSubstr(mark)));
      EXPECT_THAT(FilesHolding(base, mark), ::testing::IsEmpty()) << run.out;
    }
    const bool victimWritten = !(Snapshot(victim) == before);
    EXPECT_FALSE(victimWritten) << "the victim now holds \"" << ReadAll(victim) << "\"\n"
                                << run.out;
    EXPECT_THAT(Entries(victim.parent_path()), ElementsAre("victim.csv"));
    const std::string leftOut = "读取表异常: " + ShownDir(base);
    tableMet += run.out.find(leftOut + "t/c.csv\n") != std::string::npos ||
                !FilesHolding(base, kSecretMark).empty();
    tableMerged += run.out.find(Merged(base, "t/c.csv")) != std::string::npos;
    // The folder is opened once, not through the link: met at its opening,
    // it is no folder to walk.
    folderMet += run.out.find(leftOut + "ui/c.csv\n") != std::string::npos ||
                 run.out.find("读文件异常: list " + ShownDir(base) + "./ui: a link stands where a "
                              "folder was listed: not walked into\n") != std::string::npos ||
                 !FilesHolding(base, kFolderMark).empty();
    outputMet += run.out.find("写文件异常: ") != std::string::npos || victimWritten;
    if (HasFailure()) break;
  }
  // A failure above stopped the runs early; these would only repeat it.
  if (HasFailure()) return;
  EXPECT_GT(tableMet, 0) << "in " << runs << " runs t/c.csv was never the link when opened";
  EXPECT_GT(tableMerged, 0) << "in " << runs << " runs t/c.csv was never merged as a table";
  EXPECT_GT(folderMet, 0) << "in " << runs << " runs ui was never the link when opened through";
  EXPECT_GT(outputMet, 0) << "in " << runs << " runs the output was never the link when opened";
  // The planted entries are as they were made: nothing wrote through them.
  EXPECT_EQ(ReadAll(secretFile), kSecret);
  EXPECT_THAT(Entries(secretFolder), ElementsAre("c.csv"));
}

}  // namespace
}  // namespace e2e
