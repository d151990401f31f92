#include "tests/e2e/tree.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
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
  // Undo permission tricks so that everything can go.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

void TempTree::Put(const std::string& rel, const std::string& text) const {
  const fs::path p = root_ / fs::u8path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string TempTree::Get(const std::string& rel) const {
  std::ifstream in(root_ / fs::u8path(rel), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result RunProcess(const std::vector<std::string>& argv, const fs::path& cwd, int stdoutFd,
               const std::string& exe) {
  Result run;
  char outName[] = "/tmp/lexiweave-e2e-out-XXXXXX";
  const int capture = stdoutFd == -1 ? ::mkstemp(outName) : -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    if (stdoutFd == kClosedStdout) {
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(stdoutFd >= 0 ? stdoutFd : capture, STDOUT_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string file = exe.empty() ? argv[0] : exe;
    ::execvp(file.c_str(), args.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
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

Result RunTool(const fs::path& cwd, const std::string& arg0, int stdoutFd) {
  if (!g_program.wine()) return RunProcess({arg0}, cwd, stdoutFd, g_program.exe);
  // The launcher reads the program and its exact command line from a file,
  // so that no shell or argument splitting stands between.
  char name[] = "/tmp/lexiweave-e2e-cmd-XXXXXX";
  const int fd = ::mkstemp(name);
  const std::string launch = WinePath(fs::absolute(g_program.exe)) + "\n" + arg0;
  if (::write(fd, launch.data(), launch.size()) != static_cast<ssize_t>(launch.size())) std::abort();
  ::close(fd);
  Result run = RunProcess({"wine", g_program.helper, "launch", WinePath(name)}, cwd, stdoutFd);
  ::unlink(name);
  return run;
}

}  // namespace e2e
