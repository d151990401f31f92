// A program run in a pseudo-terminal of its own, the way a console window
// shows it, with keys typed into it. Every wait has a deadline: a program
// that waits when it should not fails the test, never hangs it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

class PtyRun {
 public:
  /// Starts `argv` in `cwd` in a new session whose controlling terminal is
  /// a fresh pseudo-terminal, which is its standard input, output and error;
  /// `input`, when given, is opened as its standard input instead.
  PtyRun(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
         const std::string& input = "");
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;
  /// Kills the session if it still runs.
  ~PtyRun();

  /// Why the program could not be started; empty when it was.
  const std::string& why() const { return why_; }

  /// Reads the terminal until `text` has been shown, the program has ended,
  /// or `seconds` have passed; true when it was shown.
  bool WaitFor(const std::string& text, int seconds);
  /// Reads the terminal for `seconds`, or until the program ends; true when
  /// it still runs at the end.
  bool RunsFor(double seconds);
  /// Types `keys` into the terminal.
  bool Type(const std::string& keys);
  /// Reads the terminal until the program ends, for `seconds` at most, and
  /// returns its exit status; -1 when it did not end in time (it is killed
  /// then) or did not exit normally.
  int Wait(int seconds);

  /// What the terminal showed so far, escape sequences and carriage returns
  /// left out.
  const std::string& shown() const { return shown_; }
  /// Every byte the terminal was sent so far.
  const std::string& raw() const { return raw_; }

 private:
  enum class Read { kData, kQuiet, kClosed };
  // Reads what comes within `ms`.
  Read ReadFor(int ms);
  // Reads what is still on its way, until nothing more comes for a while.
  void Drain(int ms);
  bool Exited();

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string raw_;
  std::string shown_;
  std::string why_;
};

/// `text` without terminal escape sequences (CSI, OSC and two-byte ones)
/// and carriage returns.
std::string PlainText(const std::string& text);

}  // namespace e2e
