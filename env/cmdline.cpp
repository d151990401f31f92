#include "env/cmdline.h"

namespace lexiweave {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n) break;
    std::string arg;
    std::size_t slashes = 0;
    bool quoted = false;
    for (; i < n; ++i) {
      const char c = line[i];
      if ((c == ' ' || c == '\t') && !quoted) {
        ++i;
        break;
      }
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        slashes = 0;
        continue;
      }
      arg.append(slashes, '\\');
      slashes = 0;
      arg += c;
    }
    arg.append(slashes, '\\');
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace lexiweave
