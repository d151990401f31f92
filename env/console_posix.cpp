#include <cerrno>
#include <csignal>

#include <unistd.h>

#include "env/log.h"

namespace lexiweave {
namespace {

class Stdout final : public Console {
 public:
  LogResult Write(std::string_view line) override {
    LogResult r;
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
}

}  // namespace lexiweave
