// The program-wide console message function and the failure value it prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace lexiweave {

/// What a failed file operation yields: printed as "op path: reason". The
/// system's error stays a code until it is printed, so that the layer that
/// knows what it means may decide.
struct Failure {
  std::string_view op;  ///< "list", "open", "read", "write", "flush", "close", "rename" or "resolve"
  std::string path;     ///< the full path as it was built, never its long form
  std::error_code code;  ///< the system's error; printed as the system's text for it
  /// Our own words: the reason itself when there is no code, else what the
  /// code means here, printed behind the system's text in parentheses.
  std::string reason;
};

/// Bytes written and the system's error code (0 when none).
struct LogResult {
  std::int64_t n = 0;
  int err = 0;
};

/// Where whole console lines go. Start-up sets up standard output; tests
/// put a recorder in its place.
class Console {
 public:
  virtual LogResult Write(std::string_view line) = 0;

 protected:
  ~Console() = default;
};

/// Standard output, examined once by StartConsole.
Console& StdoutConsole();
void StartConsole();

/// Replaces the console that `log` writes to; returns the one it replaces.
Console* SwapConsole(Console* console);

/// Sends one finished line to the current console.
LogResult WriteLine(std::string_view line);

/// From now on `log` spells out the control characters in what it prints
/// (AppendEscaped): for a terminal, where a file's name could otherwise
/// start a line of its own or drive the terminal. Into a file or a pipe the
/// lines stay byte for byte.
void EscapeValues(bool on);

namespace detail {
/// One buffer for every line, so that printing allocates nothing once warm.
std::string& LineBuffer();
bool Escaping();
void AppendEscapedValue(std::string& line, std::string_view text);
inline void Append(std::string& line, std::string_view text) {
  if (Escaping()) {
    AppendEscapedValue(line, text);
  } else {
    line += text;
  }
}
void AppendRaw(std::string& line, const Failure& f);
inline void Append(std::string& line, const Failure& f) {
  if (Escaping()) {
    std::string raw;
    AppendRaw(raw, f);
    AppendEscapedValue(line, raw);
  } else {
    AppendRaw(line, f);
  }
}
inline void AppendRaw(std::string& line, const Failure& f) {
  line += f.op;
  line += ' ';
  line += f.path;
  line += ": ";
  if (!f.code) {
    line += f.reason;
    return;
  }
  line += f.code.message();
  if (!f.reason.empty()) {
    line += " (";
    line += f.reason;
    line += ')';
  }
}
}  // namespace detail

/// Prints its operands as one line, blank-separated and ended by a line
/// feed, in a single write. Callers pass a label and one value.
struct PrintLine {
  template <class... Operands>
  LogResult operator()(const Operands&... operands) const {
    std::string& line = detail::LineBuffer();
    line.clear();
    bool first = true;
    ((line += first ? "" : " ", first = false, detail::Append(line, operands)), ...);
    line += '\n';
    return WriteLine(line);
  }
};

inline constexpr PrintLine log{};

/// The description a failure prints as.
std::string Describe(const Failure& f);

}  // namespace lexiweave
