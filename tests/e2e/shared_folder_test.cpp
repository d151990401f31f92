// Outputs that another user planted in a folder others may write, before the
// run: a file named like the output, whose owner, mode and attributes a
// replacement would hand the runner's merge to, and a FIFO or device that
// would stream it to whoever reads there. Neither is the planter's to
// receive; the runner's own outputs, and root's, are kept as ever. Needs
// root, to give files to other users (uids 65534 and 65533).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;

const std::string kLinuxOnly = "Linux owners and rights; the Windows program has none";
const std::string kNotWrittenInto =
    "a FIFO or device that another user owns, in a folder others may write: not written into";

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;  // the planter when root runs, else the runner
constexpr uid_t kThird = 65533;   // the planter when uid 65534 runs

// The runner's private table: seen by the planter, it shows the leak.
const std::string kSecretMark = "secret-5d02a7";
const std::string kTable = kHeader + "\n" + kSecretMark + ",n,e,t\n";
const std::string kPlanted = "planted by another user\n";
const char kAttribute[] = "user.origin";

// Gives `p` (not followed) to `owner`, group alike, with `mode`. Empty, or
// what went wrong.
std::string Own(const fs::path& p, uid_t owner, mode_t mode) {
  if (::lchown(p.c_str(), owner, owner) != 0 || ::chmod(p.c_str(), mode) != 0) {
    return p.string() + ": " + std::strerror(errno);
  }
  return "";
}

// base, as a row gives it, holding t/a.csv: the runner's table, which only
// the runner may read.
std::string StageBase(const fs::path& base, mode_t mode, uid_t owner, uid_t runner) {
  Write(base / "t/a.csv", kTable);
  std::string error = Own(base / "t/a.csv", runner, 0600);
  if (error.empty()) error = Own(base / "t", runner, 0700);
  if (error.empty()) error = Own(base, owner, mode);
  return error;
}

// `argv` run as `uid`, with its own group alone.
std::vector<std::string> As(uid_t uid, std::vector<std::string> argv) {
  if (uid == kRoot) return argv;
  std::vector<std::string> all = WineUser::DropRoot(uid);
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// Runs the native program in `base` as `runner`, under the umask `mask`;
// nothing, with `skip` saying why, when that user cannot start it.
std::optional<Result> RunAs(uid_t runner, mode_t mask, const fs::path& base, std::string& skip) {
  std::string exe = g_program.exe;
  if (runner != kRoot) {
    const Program* program = ProgramForUnprivileged(skip);
    if (program == nullptr) return std::nullopt;
    exe = program->exe;
    if (!ReachableByUnprivileged(base, runner)) {
      skip = "uid " + std::to_string(runner) + " cannot enter the fixture " + base.string();
      return std::nullopt;
    }
  }
  return RunProcess(
      As(runner, {"bash", "-c", "umask " + Octal(mask) + " && exec -a lexiweave \"$0\"", exe}),
      base);
}

// Whether `uid` may read the file `p`; nothing when that user cannot even
// reach its folder, which would prove nothing.
std::optional<bool> MayRead(uid_t uid, const fs::path& p) {
  const Result r = RunProcess(As(uid, {"sh", "-c", "test -x \"$0\" || exit 2; cat -- \"$1\"",
                                       p.parent_path().string(), p.string()}),
                              "/");
  if (r.status != 0 && r.status != 1) return std::nullopt;
  return r.status == 0;
}

std::optional<std::string> Attribute(const fs::path& p) {
  std::string value(256, '\0');
  const ssize_t n = ::getxattr(p.c_str(), kAttribute, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

std::string Merged(const fs::path& base) { return "读取表: " + ShownDir(base) + "t/a.csv\n"; }

class SharedFolder : public TreeTest {
 protected:
  void SetUp() override {
    if (g_program.wine()) GTEST_SKIP() << kLinuxOnly;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to other users (chown)";
    if (std::system("command -v setpriv >/dev/null") != 0) {
      GTEST_SKIP() << "needs setpriv, to run as other users";
    }
    // Other users reach the rows through the fixture, where the folder
    // above it lets them.
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }
};

// Where an output file stands, whose it is, and what a run as `runner`
// under `umask` leaves: the runner's own file of `mode`, or, when `kept`,
// the old one's mode and attribute on a file of `owner` (the runner's where
// the system lets none but root give a file away).
struct FileRow {
  const char* row;
  mode_t folderMode;
  uid_t folderOwner;
  uid_t runner;
  uid_t fileOwner;
  mode_t fileMode;
  mode_t umask;
  unsigned mode;  // afterwards
  uid_t owner;    // afterwards
  bool kept;
};

const FileRow kPlantedFiles[] = {
    {"root-in-0777", 0777, kRoot, kRoot, kNobody, 0644, 077, 0600, kRoot, false},
    {"root-in-1777", 01777, kRoot, kRoot, kNobody, 0644, 077, 0600, kRoot, false},
    {"root-in-0755-of-the-other-user", 0755, kNobody, kRoot, kNobody, 0644, 027, 0640, kRoot,
     false},
    // Not the runner's to write, but the folder lets it replace the file.
    {"65534-in-0777-over-0644", 0777, kRoot, kNobody, kThird, 0644, 077, 0600, kNobody, false},
    {"65534-in-0777-over-0666", 0777, kRoot, kNobody, kThird, 0666, 027, 0640, kNobody, false},
};

const FileRow kOwnFiles[] = {
    {"root-own-in-0777", 0777, kRoot, kRoot, kRoot, 0640, 077, 0640, kRoot, true},
    {"root-own-in-1777", 01777, kRoot, kRoot, kRoot, 0604, 077, 0604, kRoot, true},
    {"65534-own-in-0777", 0777, kRoot, kNobody, kNobody, 0604, 077, 0604, kNobody, true},
    // Root's file: its mode and attribute stay; only root could keep its owner.
    {"65534-over-roots-in-0777", 0777, kRoot, kNobody, kRoot, 0666, 077, 0666, kNobody, true},
};

// Runs `r` in a base folder of its own; false, with `notStaged` saying why,
// when the run could not be staged.
bool RunFileRow(const fs::path& dir, const FileRow& r, std::string& notStaged) {
  const fs::path base = dir / r.row;
  const fs::path out = base / "lexiweave.csv";
  Write(out, kPlanted);
  const bool attributes = ::setxattr(out.c_str(), kAttribute, "translators", 11, 0) == 0;
  if (!attributes) {
    notStaged += std::string(" ") + r.row + " (no extended attribute: " + std::strerror(errno) +
                 ")";
  }
  std::string error = Own(out, r.fileOwner, r.fileMode);
  if (error.empty()) error = StageBase(base, r.folderMode, r.folderOwner, r.runner);
  if (!error.empty()) {
    ADD_FAILURE() << error;
    return false;
  }
  std::string skip;
  const std::optional<Result> run = RunAs(r.runner, r.umask, base, skip);
  if (!run) {
    notStaged += std::string(" ") + r.row + " (" + skip + ")";
    return false;
  }
  EXPECT_EQ(run->status, 0) << run->out;
  EXPECT_EQ(run->out, StartLine(base) + Merged(base));
  EXPECT_EQ(ReadAll(out), kTable);
  struct stat st = {};
  EXPECT_EQ(::lstat(out.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Octal(st.st_mode), Octal(r.mode));
  EXPECT_EQ(st.st_uid, r.owner);
  if (!r.kept) {
    EXPECT_EQ(st.st_gid, r.runner);
  }
  if (attributes) {
    EXPECT_EQ(Attribute(out), r.kept ? std::optional<std::string>("translators") : std::nullopt);
  }
  EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
  return true;
}

TEST_F(SharedFolder, NativeAnotherUsersOutputIsReplacedByTheRunnersOwnFile) {
  std::string notStaged;
  for (const FileRow& r : kPlantedFiles) {
    SCOPED_TRACE(r.row);
    if (!RunFileRow(tree.root(), r, notStaged)) continue;
    // The proof that matters: the planter reads nothing of the runner's tables.
    const fs::path out = tree.root() / r.row / "lexiweave.csv";
    const std::optional<bool> planterReads = MayRead(r.fileOwner, out);
    if (!planterReads) {
      notStaged += std::string(" ") + r.row + " (uid " + std::to_string(r.fileOwner) +
                   " cannot reach " + out.parent_path().string() + ")";
    } else {
      EXPECT_FALSE(*planterReads) << "uid " << r.fileOwner << " reads the output";
    }
  }
  if (!notStaged.empty()) GTEST_SKIP() << "the other rows and checks ran; not staged:" << notStaged;
}

TEST_F(SharedFolder, NativeRunnersOwnAndRootsOutputsKeepOwnerModeAndAttribute) {
  std::string notStaged;
  for (const FileRow& r : kOwnFiles) {
    SCOPED_TRACE(r.row);
    RunFileRow(tree.root(), r, notStaged);
  }
  if (!notStaged.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << notStaged;
}

// --- FIFOs and devices --------------------------------------------------------------

// Holds a FIFO open for reading, without waiting, from before the run; what
// the run wrote into it is read afterwards (a pipe's buffer holds a small
// merge whole).
class Reader {
 public:
  explicit Reader(const fs::path& fifo)
      : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string Drain() {
    std::string got;
    char buf[4096];
    for (ssize_t k; (k = ::read(fd_, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  }

 private:
  int fd_;
};

struct NodeRow {
  const char* row;
  mode_t folderMode;
  uid_t runner;
  uid_t owner;
  mode_t mode;
  bool device;  // else a FIFO
  bool reader;
};

// Another user's, in a folder others may write: refused.
const NodeRow kPlantedNodes[] = {
    {"root-fifo-of-65534-in-0777", 0777, kRoot, kNobody, 0644, false, true},
    {"root-fifo-of-65534-in-1777", 01777, kRoot, kNobody, 0644, false, true},
    {"root-fifo-of-65534-without-reader", 0777, kRoot, kNobody, 0644, false, false},
    // The numbers of /dev/null, which takes whatever comes.
    {"root-device-of-65534-in-0777", 0777, kRoot, kNobody, 0666, true, false},
    {"65534-fifo-of-65533-it-may-write", 0777, kNobody, kThird, 0666, false, true},
    {"65534-fifo-of-65533-it-may-not-write", 0777, kNobody, kThird, 0644, false, true},
};

// The runner's own, or root's: written into as ever.
const NodeRow kOwnNodes[] = {
    {"root-own-fifo-in-0777", 0777, kRoot, kRoot, 0600, false, true},
    {"65534-own-fifo-in-0777", 0777, kNobody, kNobody, 0600, false, true},
    {"65534-roots-fifo-in-0777", 0777, kNobody, kRoot, 0666, false, true},
};

// Makes the row's FIFO or device as base/lexiweave.csv. Empty, or what went
// wrong.
std::string StageNode(const fs::path& base, const NodeRow& r) {
  const fs::path out = base / "lexiweave.csv";
  fs::create_directories(base);
  const int rc = r.device ? ::mknod(out.c_str(), S_IFCHR | 0600, ::makedev(1, 3))
                          : ::mkfifo(out.c_str(), 0600);
  if (rc != 0) return "make " + out.string() + ": " + std::strerror(errno);
  std::string error = Own(out, r.owner, r.mode);
  if (error.empty()) error = StageBase(base, r.folderMode, kRoot, r.runner);
  return error;
}

// Stages `r` in `base`, with a reader on its FIFO when the row has one,
// and runs it; nothing, with `notStaged` told why, when the runner cannot
// start the program or the row cannot be staged (a failure of its own).
std::optional<Result> RunNodeRow(const fs::path& base, const NodeRow& r,
                                 std::optional<Reader>& reader, std::string& notStaged) {
  if (const std::string error = StageNode(base, r); !error.empty()) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  if (r.reader) {
    reader.emplace(base / "lexiweave.csv");
    if (!reader->ok()) {
      ADD_FAILURE() << "a reader on the FIFO: " << std::strerror(errno);
      return std::nullopt;
    }
  }
  std::string skip;
  std::optional<Result> run = RunAs(r.runner, 077, base, skip);
  if (!run) notStaged += std::string(" ") + r.row + " (" + skip + ")";
  return run;
}

TEST_F(SharedFolder, NativeAnotherUsersFifoOrDeviceIsRefusedAtOpen) {
  std::string notStaged;
  for (const NodeRow& r : kPlantedNodes) {
    SCOPED_TRACE(r.row);
    const fs::path base = tree.root() / r.row;
    const fs::path out = base / "lexiweave.csv";
    std::optional<Reader> reader;
    const std::optional<Result> run = RunNodeRow(base, r, reader, notStaged);
    if (!run) continue;
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->out, StartLine(base) + Merged(base) + "写文件异常: open " + ShownDir(base) +
                            "/lexiweave.csv: " + kNotWrittenInto + "\n");
    if (reader) {
      EXPECT_EQ(reader->Drain(), "");
    }
    struct stat st = {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(r.device ? S_ISCHR(st.st_mode) : S_ISFIFO(st.st_mode)) << "it was replaced";
    EXPECT_EQ(st.st_uid, r.owner);
    EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
  }
  if (!notStaged.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << notStaged;
}

TEST_F(SharedFolder, NativeRunnersOwnAndRootsFifoIsWrittenInPlace) {
  std::string notStaged;
  for (const NodeRow& r : kOwnNodes) {
    SCOPED_TRACE(r.row);
    const fs::path base = tree.root() / r.row;
    std::optional<Reader> reader;
    const std::optional<Result> run = RunNodeRow(base, r, reader, notStaged);
    if (!run) continue;
    ASSERT_TRUE(reader) << "every row of the runner's own has a reader";
    EXPECT_EQ(run->status, 0) << run->out;
    EXPECT_EQ(run->out, StartLine(base) + Merged(base));
    EXPECT_EQ(reader->Drain(), kTable);
    struct stat st = {};
    ASSERT_EQ(::lstat((base / "lexiweave.csv").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "it was replaced";
    EXPECT_THAT(Entries(base), ElementsAre("lexiweave.csv", "t"));
  }
  if (!notStaged.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << notStaged;
}

}  // namespace
}  // namespace e2e
