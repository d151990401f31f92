// SplitCommandLine: whatever the line, quoting the arguments the usual
// Windows way (as a program that starts another one does) and splitting that
// again gives the same arguments. The program name follows the same rules as
// the rest, so the invariant covers every argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env/cmdline.h"
#include "tests/fuzz/check.h"

namespace {

// Quotes one argument the way the MSVC runtime reads it back: only in front
// of a quote, or of the closing quote, do backslashes need doubling.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * slashes + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  out += '"';
  return out;
}

std::string Join(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += Quote(a);
  }
  return line;
}

void ExpectRoundTrip(const std::vector<std::string>& args) {
  FUZZ_CHECK(lexiweave::SplitCommandLine(Join(args)) == args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as a command line.
  const std::vector<std::string> split = lexiweave::SplitCommandLine(input);
  if (input.find_first_not_of(" \t") == std::string_view::npos) FUZZ_CHECK(split.empty());
  ExpectRoundTrip(split);

  // The input as arguments, one a line: any bytes at all, blanks, quotes and
  // empty arguments included, which a split line rarely gives.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= input.size() && !input.empty()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  ExpectRoundTrip(args);
  return 0;
}
