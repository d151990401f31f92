#include "tests/e2e/tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace e2e {

Program g_program;

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "lexiweave-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  // Resolve links (as /tmp may be one) so that printed paths compare equal.
  root_ = fs::canonical(tmpl);
}

TempTree::~TempTree() {
  std::error_code ec;
  if (keep_) {
    std::cerr << "fixture kept in " << root_ << "\n";
    return;
  }
  // Undo permission tricks so that everything can go; the root too, which a
  // test may have left without write rights for its owner.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

void TempTree::Put(const std::string& rel, const std::string& text) const {
  Write(root_ / fs::u8path(rel), text);
}

std::string TempTree::Get(const std::string& rel) const { return ReadAll(root_ / fs::u8path(rel)); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

Result RunProcess(const std::vector<std::string>& argv, const fs::path& cwd, int stdoutFd,
                  const std::string& exe, unsigned limit, const std::function<bool()>& beforeExec) {
  Result run;
  char outName[] = "/tmp/lexiweave-e2e-out-XXXXXX";
  const int capture = stdoutFd == -1 ? ::mkstemp(outName) : -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    // The alarm outlives exec, and goes on through whatever execs next
    // (env, setpriv, bash's exec, Wine's loader).
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(limit);
    if (stdoutFd == kClosedStdout) {
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(stdoutFd >= 0 ? stdoutFd : capture, STDOUT_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string file = exe.empty() ? argv[0] : exe;
    if (beforeExec && !beforeExec()) _exit(125);
    ::execvp(file.c_str(), args.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (pid > 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (pid > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    ADD_FAILURE() << argv[0] << " in " << cwd << " ran for " << limit << " s and was ended";
  }
  if (capture >= 0) {
    std::ifstream in(outName, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    run.out = s.str();
    ::close(capture);
    ::unlink(outName);
  }
  return run;
}

Result RunWithArguments(const fs::path& cwd, const std::string& arg0,
                        const std::vector<std::string>& args, int stdoutFd, unsigned limit) {
  if (!g_program.wine()) {
    std::vector<std::string> argv = {arg0};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, cwd, stdoutFd, g_program.exe, limit);
  }
  std::string line = arg0;
  for (const std::string& a : args) line += " " + a;
  return RunTool(cwd, line, stdoutFd, limit);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string WinePath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::string ShownDir(const fs::path& dir) {
  return (g_program.wine() ? WinePath(dir) : dir.string()) + "/";
}

bool WriteLaunchFile(const fs::path& file, const fs::path& exe, const std::string& commandLine) {
  std::ofstream out(file, std::ios::binary);
  out << WinePath(fs::absolute(exe)) << "\n" << commandLine;
  out.close();
  return !out.fail();
}

fs::path TempLaunchFile(const std::string& commandLine) {
  char name[] = "/tmp/lexiweave-e2e-cmd-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  if (!WriteLaunchFile(name, g_program.exe, commandLine)) {
    ::unlink(name);
    return {};
  }
  return name;
}

Result RunTool(const fs::path& cwd, const std::string& arg0, int stdoutFd, unsigned limit) {
  if (!g_program.wine()) return RunProcess({arg0}, cwd, stdoutFd, g_program.exe, limit);
  const fs::path cmd = TempLaunchFile(arg0);
  if (cmd.empty()) std::abort();
  Result run = RunProcess({"wine", g_program.helper, "launch", WinePath(cmd)}, cwd, stdoutFd, "", limit);
  fs::remove(cmd);
  return run;
}

WineUser& WineUser::Get() {
  static WineUser user;
  return user;
}

std::vector<std::string> WineUser::Env() const {
  return {"env",
          "HOME=" + home_.string(),
          "TMPDIR=" + home_.string(),
          "WINEPREFIX=" + prefix_.string(),
          "WINEDEBUG=-all",
          "WINEDLLOVERRIDES=mscoree,mshtml="};
}

WineUser::~WineUser() {
  if (!ok()) return;
  std::vector<std::string> argv = DropRoot();
  for (std::string& e : Env()) argv.push_back(std::move(e));
  argv.insert(argv.end(), {"wineserver", "-k"});
  RunProcess(argv, dir_.root());
}

std::vector<std::string> WineUser::DropRoot(uid_t uid) {
  const std::string id = std::to_string(uid);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

WineUser::WineUser() {
  const char* source = std::getenv("WINEPREFIX");
  if (source == nullptr) {
    why_ = "WINEPREFIX is not set";
    return;
  }
  fs::permissions(dir_.root(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  home_ = dir_.root() / "home";
  prefix_ = dir_.root() / "prefix";
  const std::string script = R"(set -e
src=$1 dst=$2 home=$3
cp -al "$src" "$dst"
rm -f "$dst/wineserver"
for f in "$dst"/*.reg "$dst"/.update-timestamp; do cp --remove-destination "$src/${f##*/}" "$f"; done
find "$dst" -type d -exec chown 65534:65534 {} +
chown 65534:65534 "$dst"/*.reg "$dst"/.update-timestamp
mkdir "$home" && chown 65534:65534 "$home")";
  const Result made = RunProcess({"bash", "-c", script, "prefix", source, prefix_.string(),
                                  home_.string()},
                                 dir_.root());
  if (made.status != 0) why_ = "could not make a Wine prefix for the unprivileged user";
}

bool ReachableByUnprivileged(const fs::path& dir, uid_t uid) {
  std::vector<std::string> argv = WineUser::DropRoot(uid);
  argv.insert(argv.end(), {"test", "-x", dir.string()});
  return RunProcess(argv, "/").status == 0;
}

std::string Octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

namespace {

// Copies of the program (and of win_helper.exe) that uid 65534 can start:
// the build folder of a clone in a private folder is out of its reach.
class ReachableProgram {
 public:
  static const ReachableProgram& Get() {
    static ReachableProgram program;
    return program;
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const Program& program() const { return program_; }

 private:
  ReachableProgram() {
    fs::permissions(dir_.root(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    program_.exe = Copy(g_program.exe);
    if (g_program.wine()) program_.helper = Copy(g_program.helper);
    if (why_.empty() && !ReachableByUnprivileged(dir_.root())) {
      why_ = "uid 65534 cannot enter " + dir_.root().string() +
             " (a private temporary folder? set TMPDIR to one that others may enter)";
    }
  }

  // Keeps the file name: the Windows program is found by it.
  std::string Copy(const std::string& from) {
    const fs::path to = dir_.root() / fs::path(from).filename();
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
    }
    if (ec && why_.empty()) why_ = "cannot copy " + from + " for uid 65534: " + ec.message();
    return to.string();
  }

  TempTree dir_;
  Program program_;
  std::string why_;
};

}  // namespace

const Program* ProgramForUnprivileged(std::string& skip) {
  const ReachableProgram& reachable = ReachableProgram::Get();
  if (!reachable.ok()) {
    skip = reachable.why();
    return nullptr;
  }
  return &reachable.program();
}

std::optional<Result> RunUnprivileged(const fs::path& cwd, std::string& skip,
                                      const std::vector<std::string>& args) {
  const bool wine = g_program.wine();
  // Not root: the suite's own user lacks the rights the fixture withholds.
  if (::geteuid() != 0) return RunWithArguments(cwd, wine ? "lexiweave.exe" : "lexiweave", args);
  if (std::system("command -v setpriv >/dev/null") != 0) {
    skip = "no setpriv to drop root";
    return std::nullopt;
  }
  const Program* reachable = ProgramForUnprivileged(skip);
  if (reachable == nullptr) return std::nullopt;
  if (!ReachableByUnprivileged(cwd)) {
    skip = "uid 65534 cannot enter the fixture " + cwd.string();
    return std::nullopt;
  }
  const Program& program = *reachable;
  std::vector<std::string> argv = WineUser::DropRoot();
  if (!wine) {
    argv.insert(argv.end(), {"bash", "-c", "exec -a lexiweave \"$0\" \"$@\"", program.exe});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, cwd);
  }
  const WineUser& user = WineUser::Get();
  if (!user.ok()) {
    skip = user.why();
    return std::nullopt;
  }
  const fs::path cmd = user.home() / "cmd.txt";
  std::string line = "lexiweave.exe";
  for (const std::string& a : args) line += " " + a;
  if (!WriteLaunchFile(cmd, program.exe, line)) {
    skip = "cannot write " + cmd.string();
    return std::nullopt;
  }
  for (std::string& e : user.Env()) argv.push_back(std::move(e));
  argv.insert(argv.end(), {"wine", program.helper, "launch", WinePath(cmd)});
  return RunProcess(argv, cwd);
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

SmallDisk::SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
  fs::create_directories(dir);
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  if (why_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

Holder::Holder(const fs::path& file, const std::string& share) {
  int in[2], out[2];
  // Close-on-exec, so that no program started later holds the write end,
  // and the holder hears the end of its input as soon as it is closed here.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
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

Holder::~Holder() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

pid_t FindMarkedWindowsProcess(const std::string& mark) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    const std::string environ{std::istreambuf_iterator<char>(env), std::istreambuf_iterator<char>()};
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (environ.find(mark) != std::string::npos && argv0.find("lexiweave.exe") != std::string::npos) {
      return static_cast<pid_t>(std::stol(pid));
    }
  }
  return -1;
}

Background::Background(const fs::path& cwd, const std::vector<std::string>& env,
                       const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  char outName[] = "/tmp/lexiweave-e2e-out-XXXXXX";
  const int capture = ::mkstemp(outName);
  if (capture < 0) return;
  out_ = outName;
  std::vector<std::string> argv = prefix;
  std::vector<std::string> vars = env;
  if (g_program.wine()) {
    std::string line = "lexiweave.exe";
    for (const std::string& a : args) line += " " + a;
    cmd_ = TempLaunchFile(line);
    mark_ = "LEXIWEAVE_E2E_RUN=" + out_.string();
    vars.push_back(mark_);
    argv = {"wine", g_program.helper, "launch", WinePath(cmd_)};
  } else {
    argv.insert(argv.end(), {"bash", "-c", "exec -a lexiweave \"$0\" \"$@\"", g_program.exe});
    argv.insert(argv.end(), args.begin(), args.end());
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(capture, STDOUT_FILENO);
    // Whatever the suite was started with, the signals a test sends end runs.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    for (const std::string& v : vars) ::putenv(const_cast<char*>(v.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(capture);
  if (!g_program.wine() && prefix.empty()) program_ = pid_;
}

Background::~Background() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (!out_.empty()) fs::remove(out_);
  if (!cmd_.empty()) fs::remove(cmd_);
}

pid_t Background::Program(double seconds) {
  if (program_ > 0 || pid_ <= 0) return program_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (g_program.wine()) {
      program_ = FindMarkedWindowsProcess(mark_);
    } else {
      // The program that a prefix such as unshare started, as its child.
      std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                             "/children");
      pid_t child = -1;
      if (children >> child) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (comm >> name && name == "lexiweave") program_ = child;
      }
    }
    if (program_ > 0) return program_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      waited_ = true;
      status_ = status;
      return -1;
    }
    ::usleep(500);
  }
  return -1;
}

bool Background::Running() {
  if (waited_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  waited_ = true;
  status_ = status;
  return false;
}

int Background::Wait() {
  const auto deadline = start_ + std::chrono::seconds(kRunLimitSeconds);
  while (Running() && std::chrono::steady_clock::now() < deadline) ::usleep(500);
  if (!Running()) return status_;
  ADD_FAILURE() << "a run in the background went on for " << kRunLimitSeconds
                << " s and was killed; it printed:\n"
                << Out();
  // The program first: under Wine, or behind a prefix, it is not what was
  // started, and would outlive it.
  const pid_t program = Program(1);
  if (program > 0) ::kill(program, SIGKILL);
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    waited_ = true;
  }
  return status_;
}

std::string CannotMount() {
  if (g_program.slowfs.empty()) return "no slow file system given (--slowfs)";
  if (::geteuid() != 0) return "mounting the slow file system takes root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to mount FUSE with";
  return "";
}

SlowMount::SlowMount(const fs::path& source, const fs::path& dir, unsigned delayUs,
                     bool allowOther)
    : dir_(dir), log_(dir.parent_path() / "slowfs.log") {
  std::vector<std::string> args = {g_program.slowfs, "--delay-us", std::to_string(delayUs)};
  if (allowOther) args.emplace_back("--allow-other");
  args.insert(args.end(), {source.string(), dir.string()});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Mounted()) {
      mounted_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // 3: the system refused the mount, which a container may do.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        skip_ = "cannot mount a FUSE file system here: " + ReadAll(log_);
      } else {
        failure_ = "lexiweave_slowfs ended before mounting: " + ReadAll(log_);
      }
      return;
    }
    ::usleep(1000);
  }
  failure_ = "lexiweave_slowfs did not mount in 20 s: " + ReadAll(log_);
}

SlowMount::~SlowMount() {
  if (pid_ <= 0) return;
  // Also when the mount was never seen: it may have come late.
  if (::umount2(dir_.c_str(), 0) != 0 && errno != EINVAL) ::umount2(dir_.c_str(), MNT_DETACH);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << "lexiweave_slowfs went on after the unmount and was killed";
      return;
    }
    ::usleep(1000);
  }
  if (mounted_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    ADD_FAILURE() << "lexiweave_slowfs ended with wait status " << status << ": "
                  << ReadAll(log_);
  }
}

// Read from the mount table, which never waits on the file system.
bool SlowMount::Mounted() const {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const std::size_t dash = line.find(" - ");
    if (point == dir_.string() && dash != std::string::npos &&
        line.compare(dash + 3, 5, "fuse.") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace e2e
