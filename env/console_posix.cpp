#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "env/console.h"
#include "env/log.h"

namespace lexiweave {
namespace {

// Started with descriptor 1 closed: nothing that is written reaches anyone.
bool g_closed = false;

class Stdout final : public Console {
 public:
  LogResult Write(std::string_view line) override {
    LogResult r;
    if (g_closed) {
      r.err = EBADF;
      return r;
    }
    while (r.n < static_cast<std::int64_t>(line.size())) {
      const ssize_t k = ::write(STDOUT_FILENO, line.data() + r.n, line.size() - r.n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        r.err = k < 0 ? errno : EIO;
        break;
      }
      r.n += k;
    }
    return r;
  }
};

}  // namespace

Console& StdoutConsole() {
  static Stdout out;
  return out;
}

void StartConsole() {
  // A closed pipe costs console lines, never the run.
  std::signal(SIGPIPE, SIG_IGN);
  // A name may hold any byte but "/": on a terminal, as ls and git do, its
  // control characters are spelt out.
  EscapeValues(::isatty(STDOUT_FILENO) == 1);
  // Started with descriptor 1 closed, the next file opened would take its
  // place and receive the console lines.
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    g_closed = true;
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && fd != STDOUT_FILENO) {
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
  }
}

// Nothing here tells a terminal opened for this run alone from one a user
// works in, and a wait would hang every script and pipeline: never a wait.
bool OwnConsole() { return false; }

void WaitForKey(int) {}

}  // namespace lexiweave
