#include "env/log.h"

#include "env/utf.h"

namespace lexiweave {
namespace {
Console* g_console = nullptr;
bool g_escape = false;
}  // namespace

namespace detail {
std::string& LineBuffer() {
  static std::string line;
  return line;
}
bool Escaping() { return g_escape; }
void AppendEscapedValue(std::string& line, std::string_view text) { AppendEscaped(line, text); }
}  // namespace detail

void EscapeValues(bool on) { g_escape = on; }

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
  detail::AppendRaw(out, f);
  return out;
}

}  // namespace lexiweave
