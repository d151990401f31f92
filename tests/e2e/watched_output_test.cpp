// Who may read the output while it is written, where the file system makes
// no unnamed temporaries, so that the new output has a name in the base
// folder from its first byte: a FUSE mount of our own, and a plain disk
// where the program is kept from making unnamed ones (the fault shim).
// Another user watches the base folder and opens every file the moment it
// appears there, to read it once the run is over. What the old output, or
// where there is none a new file, lets that user read is all it may read:
// denied the output, it opens nothing the run makes. Needs root, to run as
// another user and to mount.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/tree.h"

namespace e2e {
namespace {

constexpr uid_t kWatcher = 65534;

const std::string kSecretMark = "secret-91c4e0";
const std::string kTable = kHeader + "\n" + kSecretMark + ",n,e,t\n";

// Each row runs this often where the temporary has a name: a build that
// made it with 0666, to narrow it only afterwards, handed it to the watcher
// in every run that could on the FUSE mount (10 of 10), and in 8 to 18 of
// the 45 that could on a plain disk (three tries).
constexpr int kNamedRuns = 5;

// --- POSIX ACLs as the system keeps them in extended attributes -------------------

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = ACL_UNDEFINED_ID;
};

// The attribute's value: a version, then each entry's tag, rights and id,
// little-endian.
std::string AclValue(std::initializer_list<AclEntry> entries) {
  std::string value;
  const auto put = [&value](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return value;
}

constexpr std::uint16_t kR = ACL_READ, kRW = ACL_READ | ACL_WRITE;

// A folder's default ACL, which a new file in it takes for its own.
struct DefaultAcl {
  const char* name;
  std::optional<std::string> value;
};

const DefaultAcl kDefaultAcls[] = {
    {"no-default-acl", std::nullopt},
    // The watcher by name; a new file lets it read whatever the umask.
    {"default-acl-naming-the-watcher", AclValue({{ACL_USER_OBJ, kRW},
                                                 {ACL_USER, kR, kWatcher},
                                                 {ACL_GROUP_OBJ, kR},
                                                 {ACL_MASK, kR},
                                                 {ACL_OTHER, 0}})},
    // Nobody but the owner, whatever the umask.
    {"default-acl-closed", AclValue({{ACL_USER_OBJ, kRW}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 0}})},
};

// The output the run replaces, if any: its mode and its own ACL.
struct OldOutput {
  const char* name;
  bool exists;
  mode_t mode;
  std::optional<std::string> acl;
  gid_t group = 0;
};

const OldOutput kOldOutputs[] = {
    {"new-output", false, 0, std::nullopt},
    {"old-0600", true, 0600, std::nullopt},
    {"old-0640", true, 0640, std::nullopt},
    {"old-0644", true, 0644, std::nullopt},
    // The watcher's group owns it and gets nothing; the mask, which the mode
    // shows as the group's, is root's group's by name.
    {"old-0640-with-acl", true, 0640,
     AclValue({{ACL_USER_OBJ, kRW},
               {ACL_GROUP_OBJ, 0},
               {ACL_GROUP, kR, 0},
               {ACL_MASK, kR},
               {ACL_OTHER, 0}}),
     kWatcher},
};

constexpr mode_t kUmasks[] = {022, 077};

std::optional<std::string> Attribute(const fs::path& p, const char* name) {
  const ssize_t n = ::getxattr(p.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(n), '\0');
  const ssize_t got = ::getxattr(p.c_str(), name, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

// What a file grants: its mode and its ACL.
struct Rights {
  std::string mode;
  std::optional<std::string> acl;
  bool operator==(const Rights& o) const { return mode == o.mode && acl == o.acl; }
};

std::ostream& operator<<(std::ostream& out, const Rights& r) {
  out << r.mode << " with ";
  if (!r.acl) return out << "no ACL";
  out << "the ACL";
  for (const char c : *r.acl) {
    static const char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    out << kHex[b >> 4] << kHex[b & 15];
  }
  return out;
}

Rights RightsOf(const fs::path& p) {
  struct stat st = {};
  if (::lstat(p.c_str(), &st) != 0) return {"missing", std::nullopt};
  return {Octal(st.st_mode), Attribute(p, kAccessAcl)};
}

// --- The watcher ------------------------------------------------------------------

// Another user, in a process of its own, that watches `base` (inotify) and
// opens every file made there at once. Asked, it says what it saw since it
// was last asked, and whether it may read a file there.
class Watcher {
 public:
  explicit Watcher(const fs::path& base) {
    int ask[2], answer[2];
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      Watch(base, ask[0], answer[1]);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    if (pid_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    const std::string first = Line();
    if (first != "watching") why_ = "the watcher did not start: " + first;
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    if (ask_ >= 0) ::close(ask_);
    if (answer_ >= 0) ::close(answer_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  /// Empty once it watches, else why it does not.
  const std::string& why() const { return why_; }

  struct Seen {
    int made = 0;    ///< files made in the folder
    int opened = 0;  ///< of them, opened by the watcher
    int leaked = 0;  ///< of those, holding the table once the run was over
    bool overflow = false;
  };
  /// What it saw since it was last asked.
  Seen Since() {
    Seen s;
    int overflow = 0;
    const std::string line = Ask("seen");
    if (std::sscanf(line.c_str(), "%d %d %d %d", &s.made, &s.opened, &s.leaked, &overflow) != 4) {
      ADD_FAILURE() << "the watcher answered: " << line;
    }
    s.overflow = overflow != 0;
    return s;
  }
  /// Whether it may open `name` in the folder and read it to its end.
  bool MayRead(const std::string& name) { return Ask("read " + name) == "1"; }

 private:
  std::string Ask(const std::string& what) {
    const std::string line = what + "\n";
    if (::write(ask_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return Line();
  }

  // One line from the watcher, waiting at most 30 s.
  std::string Line() {
    std::string line;
    char c;
    pollfd p = {answer_, POLLIN, 0};
    while (::poll(&p, 1, 30000) == 1 && ::read(answer_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The watcher's own process: never returns.
  [[noreturn]] static void Watch(const fs::path& base, int ask, int answer) {
    const auto say = [answer](const std::string& text) {
      const std::string line = text + "\n";
      (void)!::write(answer, line.data(), line.size());
    };
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kWatcher, kWatcher, kWatcher) != 0 ||
        ::setresuid(kWatcher, kWatcher, kWatcher) != 0) {
      say(std::string("cannot become uid 65534: ") + std::strerror(errno));
      ::_exit(1);
    }
    const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (dir < 0 || events < 0 || ::inotify_add_watch(events, base.c_str(), IN_CREATE) < 0) {
      say("cannot watch " + base.string() + ": " + std::strerror(errno));
      ::_exit(1);
    }
    say("watching");
    std::vector<int> held;
    int made = 0;
    bool overflow = false;
    // Opens what was made at once: the moment it exists is the one that counts.
    const auto take = [&] {
      alignas(inotify_event) char buf[65536];
      ssize_t n;
      while ((n = ::read(events, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if ((e->mask & IN_Q_OVERFLOW) != 0) overflow = true;
          if (e->len == 0) continue;
          ++made;
          const int fd =
              ::openat(dir, e->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
          if (fd >= 0) held.push_back(fd);
        }
      }
    };
    std::string line;
    while (true) {
      pollfd p[2] = {{events, POLLIN, 0}, {ask, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) ::_exit(1);
      if ((p[0].revents & POLLIN) != 0) take();
      if ((p[1].revents & (POLLIN | POLLHUP)) == 0) continue;
      char c;
      if (::read(ask, &c, 1) != 1) ::_exit(0);
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "seen") {
        take();
        int leaked = 0;
        for (const int fd : held) {
          std::string got;
          char chunk[4096];
          for (ssize_t k;
               (k = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(got.size()))) > 0;) {
            got.append(chunk, static_cast<std::size_t>(k));
          }
          if (got.find(kSecretMark) != std::string::npos) ++leaked;
          ::close(fd);
        }
        say(std::to_string(made) + " " + std::to_string(held.size()) + " " +
            std::to_string(leaked) + " " + (overflow ? "1" : "0"));
        held.clear();
        made = 0;
        overflow = false;
      } else if (line.rfind("read ", 0) == 0) {
        const int fd =
            ::openat(dir, line.c_str() + 5, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        char chunk[4096];
        ssize_t k = fd >= 0 ? 0 : -1;
        while (fd >= 0 && (k = ::read(fd, chunk, sizeof chunk)) > 0) {
        }
        if (fd >= 0) ::close(fd);
        say(k == 0 ? "1" : "0");
      } else {
        say("?");
      }
      line.clear();
    }
  }

  pid_t pid_ = -1;
  int ask_ = -1, answer_ = -1;
  std::string why_;
};

// --- The rows -----------------------------------------------------------------------

// Makes `base`, open to all but its table: t/a.csv, which only root may read;
// with `acl` as its default ACL and `old` as its output. Empty, or why not;
// `unsupported` when the file system keeps no ACLs.
std::string Stage(const fs::path& base, const DefaultAcl& acl, const OldOutput& old,
                  bool& unsupported) {
  Write(base / "t/a.csv", kTable);
  if (::chmod((base / "t/a.csv").c_str(), 0600) != 0 || ::chmod((base / "t").c_str(), 0700) != 0 ||
      ::chmod(base.c_str(), 0755) != 0) {
    return base.string() + ": " + std::strerror(errno);
  }
  if (acl.value &&
      ::setxattr(base.c_str(), kDefaultAcl, acl.value->data(), acl.value->size(), 0) != 0) {
    unsupported = errno == EOPNOTSUPP;
    return std::string("a default ACL: ") + std::strerror(errno);
  }
  if (!old.exists) return "";
  const fs::path out = base / "lexiweave.csv";
  Write(out, "the old output\n");
  // Its own rights, not what the folder's default ACL gave it.
  if (::removexattr(out.c_str(), kAccessAcl) != 0 && errno != ENODATA) {
    return out.string() + ": " + std::strerror(errno);
  }
  if (::chown(out.c_str(), 0, old.group) != 0 || ::chmod(out.c_str(), old.mode) != 0) {
    return out.string() + ": " + std::strerror(errno);
  }
  if (old.acl && ::setxattr(out.c_str(), kAccessAcl, old.acl->data(), old.acl->size(), 0) != 0) {
    unsupported = errno == EOPNOTSUPP;
    return std::string("an ACL of its own: ") + std::strerror(errno);
  }
  return "";
}

// What a new output in `base` is to grant under `mask`: what a file made
// there with 0666 gets, as any program's new file.
std::optional<Rights> NewFileRights(const fs::path& base, mode_t mask) {
  const fs::path p = base / "made-with-0666";
  const mode_t before = ::umask(mask);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ::umask(before);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return RightsOf(p);
}

// How the runs of a test take the path they test: what it is, what the
// program's environment needs for it, and how often each row runs.
struct Path {
  std::string what;
  std::vector<std::string> env;
  int runs = kNamedRuns;
};

// The program as root under the umask `mask`, with `env` added to its
// environment.
std::vector<std::string> Runner(const std::vector<std::string>& env, mode_t mask) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"bash", "-c", "umask " + Octal(mask) + " && exec -a lexiweave \"$0\"",
                           g_program.exe});
  return argv;
}

// Runs every row beneath `top` through `path`: the new output grants what
// the old one did (or a new file would), and a watcher denied the output
// opens nothing the run makes. Adds to `notStaged` the rows this file
// system cannot stage.
void RunRows(const fs::path& top, const Path& path, std::string& notStaged) {
  int row = 0;
  for (const DefaultAcl& acl : kDefaultAcls) {
    for (const OldOutput& old : kOldOutputs) {
      for (const mode_t mask : kUmasks) {
        const std::string name = std::string(acl.name) + "/" + old.name + "/umask-" + Octal(mask);
        SCOPED_TRACE(path.what + ": " + name);
        const fs::path base = top / std::to_string(row++);
        bool unsupported = false;
        if (const std::string why = Stage(base, acl, old, unsupported); !why.empty()) {
          if (unsupported) {
            notStaged += " " + name + " (" + why + ")";
          } else {
            ADD_FAILURE() << why;
          }
          continue;
        }
        // What the output is to grant, and whether the watcher may read it so.
        const fs::path out = base / "lexiweave.csv";
        std::optional<Rights> expected = old.exists ? RightsOf(out) : NewFileRights(base, mask);
        ASSERT_TRUE(expected) << "a new file in " << base << ": " << std::strerror(errno);
        Watcher watcher(base);
        ASSERT_EQ(watcher.why(), "");
        const bool mayRead = watcher.MayRead(old.exists ? "lexiweave.csv" : "made-with-0666");
        if (!old.exists) fs::remove(base / "made-with-0666");

        const std::vector<std::string> argv = Runner(path.env, mask);
        for (int run = 0; run < path.runs; ++run) {
          SCOPED_TRACE("run " + std::to_string(run + 1));
          if (!old.exists) fs::remove(out);
          const Result r = RunProcess(argv, base);
          ASSERT_EQ(r.status, 0) << r.out;
          ASSERT_EQ(r.out, StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n");
          EXPECT_EQ(ReadAll(out), kTable);
          EXPECT_EQ(RightsOf(out), *expected);
          EXPECT_EQ(watcher.MayRead("lexiweave.csv"), mayRead);
          const Watcher::Seen seen = watcher.Since();
          ASSERT_FALSE(seen.overflow) << "the watcher missed files";
          // It watched: the run's temporary came into the folder.
          EXPECT_GE(seen.made, 1);
          if (!mayRead) {
            EXPECT_EQ(seen.opened, 0) << seen.leaked << " of them held the table";
          }
        }
      }
    }
  }
}

class WatchedOutput : public TreeTest {
 protected:
  void SetUp() override {
    if (g_program.wine()) GTEST_SKIP() << "Linux owners and rights; the Windows program has none";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
    // The watcher reaches the rows through the fixture, where the folders
    // above it let it.
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    if (!ReachableByUnprivileged(tree.root(), kWatcher)) {
      GTEST_SKIP() << "uid 65534 cannot enter " << tree.root()
                   << " (set TMPDIR to a folder that others may enter)";
    }
  }
};

TEST_F(WatchedOutput, NativeOnFuseAnotherUserReadsOnlyWhatTheOutputLetsItRead) {
  if (const std::string why = CannotMount(); !why.empty()) GTEST_SKIP() << why;
  const fs::path source = tree.root() / "source", mount = tree.root() / "mount";
  fs::create_directories(source);
  fs::create_directories(mount);
  SlowMount slow(source, mount, 0, true);
  if (!slow.skip().empty()) GTEST_SKIP() << slow.skip();
  ASSERT_TRUE(slow.mounted()) << slow.failure();
  // The mount makes no unnamed temporaries, so the program names its own.
  const int tmp = ::open(mount.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (tmp >= 0) ::close(tmp);
  ASSERT_LT(tmp, 0) << "the FUSE mount makes unnamed temporaries";

  std::string notStaged;
  RunRows(mount, {"FUSE", {}}, notStaged);
  if (!notStaged.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << notStaged;
}

TEST_F(WatchedOutput, NativeWithoutUnnamedTemporariesAnotherUserReadsOnlyWhatTheOutputLetsItRead) {
  if (g_program.shim.empty()) GTEST_SKIP() << "no fault shim given (--shim)";
  const fs::path mark = tree.root() / "refused-unnamed";
  const Path path = {"a plain disk",
                     {"LD_PRELOAD=" + g_program.shim, "LEXIWEAVE_FAULT_NO_TMPFILE=1",
                      "LEXIWEAVE_FAULT_MARK=" + mark.string()}};
  {
    const fs::path first = tree.root() / "first";
    Write(first / "t/a.csv", kTable);
    ASSERT_EQ(RunProcess(Runner(path.env, 022), first).status, 0);
    if (!fs::exists(mark)) {
      GTEST_SKIP() << "the shim did not reach the program's calls (a sanitizer's interceptors "
                      "come first)";
    }
  }
  std::string notStaged;
  RunRows(tree.root() / "disk", path, notStaged);
  if (!notStaged.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << notStaged;
}

// Where the file system makes unnamed temporaries, nobody can open the new
// output before it has its rights and its name: the same rows, the same
// rights, and nothing to win by running them again.
TEST_F(WatchedOutput, NativeWithUnnamedTemporariesAnotherUserReadsOnlyWhatTheOutputLetsItRead) {
  const fs::path disk = tree.root() / "disk";
  fs::create_directories(disk);
  const int tmp = ::open(disk.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (tmp < 0) GTEST_SKIP() << "the fixture's file system makes no unnamed temporaries";
  ::close(tmp);
  std::string notStaged;
  RunRows(disk, {"unnamed temporaries", {}, 1}, notStaged);
  if (!notStaged.empty()) GTEST_SKIP() << "the other rows ran; not staged:" << notStaged;
}

// Where the system refuses to make the new output's ACL the old one's (the
// fault shim makes it refuse), group and others get nothing of the output
// rather than more: not even what its mode alone would give them.
TEST_F(WatchedOutput, NativeAnOutputWhoseAclCannotBeMadeTheOldOnesGrantsGroupAndOthersNothing) {
  if (g_program.shim.empty()) GTEST_SKIP() << "no fault shim given (--shim)";
  const struct {
    const char* row;
    const DefaultAcl& acl;
    const OldOutput& old;
  } rows[] = {
      // Its own ACL is not set: its mode alone would give the watcher's group the mask.
      {"acl-of-its-own-refused", kDefaultAcls[0], kOldOutputs[4]},
      // The folder's, which names the watcher, is not taken away.
      {"acl-of-the-folder-kept", kDefaultAcls[1], kOldOutputs[2]},
  };
  const fs::path mark = tree.root() / "refused-acl";
  for (const bool unnamed : {true, false}) {
    for (const auto& r : rows) {
      const std::string name = std::string(r.row) + (unnamed ? "/unnamed" : "/named");
      SCOPED_TRACE(name);
      const fs::path base = tree.root() / name;
      bool unsupported = false;
      if (const std::string why = Stage(base, r.acl, r.old, unsupported); !why.empty()) {
        if (unsupported) GTEST_SKIP() << "the fixture's file system keeps no ACLs: " << why;
        FAIL() << why;
      }
      Watcher watcher(base);
      ASSERT_EQ(watcher.why(), "");
      std::vector<std::string> env = {"LD_PRELOAD=" + g_program.shim,
                                      "LEXIWEAVE_FAULT_ACL=" + std::to_string(EIO),
                                      "LEXIWEAVE_FAULT_MARK=" + mark.string()};
      if (!unnamed) env.emplace_back("LEXIWEAVE_FAULT_NO_TMPFILE=1");
      const Result run = RunProcess(Runner(env, 022), base);
      if (!fs::exists(mark)) {
        GTEST_SKIP() << "the shim did not reach the program's calls (a sanitizer's interceptors "
                        "come first)";
      }
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, StartLine(base) + "读取表: " + ShownDir(base) + "t/a.csv\n");
      const fs::path out = base / "lexiweave.csv";
      EXPECT_EQ(ReadAll(out), kTable);
      EXPECT_EQ(RightsOf(out).mode, "0600");
      EXPECT_FALSE(watcher.MayRead("lexiweave.csv"));
      EXPECT_EQ(watcher.Since().opened, 0);
    }
  }
}

}  // namespace
}  // namespace e2e
