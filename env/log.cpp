#include "env/log.h"

namespace lexiweave {
namespace {
Console* g_console = nullptr;
}  // namespace

namespace detail {
std::string& LineBuffer() {
  static std::string line;
  return line;
}
}  // namespace detail

Console* SwapConsole(Console* console) {
  Console* old = g_console;
  g_console = console;
  return old;
}

LogResult WriteLine(std::string_view line) {
  return (g_console != nullptr ? *g_console : StdoutConsole()).Write(line);
}

std::string Describe(const Failure& f) {
  std::string out;
  detail::Append(out, f);
  return out;
}

}  // namespace lexiweave
