// Whether the console is the program's own, and the wait for a key there.
// A console that Windows made for this process alone (a double-click)
// closes with it, taking the run's lines along before anyone reads them.
#pragma once

#include <cstdint>

namespace lexiweave {

/// What the system reports of the process's console.
struct ConsoleReport {
  std::uint32_t processes = 0;  ///< processes attached to it; 0 when there is none
  bool windowHandle = false;    ///< the console names a window (GetConsoleWindow)
  bool isWindow = false;        ///< and that handle is a window (IsWindow)
  bool visibleStation = false;  ///< the process's window station has a display (WSF_VISIBLE)
  bool input = false;           ///< standard input is that console
  bool output = false;          ///< standard output is that console
};

/// True when the console was made for this process alone and a person can
/// see it and answer: one process in it, a window that is one, on a window
/// station with a display, and both standard input and output on it.
/// Started from a shell, a batch file, a pipe or a redirection, with no
/// window (Windows 10 1809 then names a window that is none), or as a
/// scheduled task that runs whether the user is logged on or not (a window
/// station nobody sees), one of them is missing.
bool IsOwnConsole(const ConsoleReport& r);

/// Whether a key event ends the wait: any key pressed down but a modifier
/// or lock key alone, so that Alt+Tab to another window, or Ctrl before
/// Ctrl+C to copy a line, does not close this one. `key` is the Windows
/// virtual-key code.
bool EndsWait(bool keyDown, std::uint16_t key);

/// IsOwnConsole for this process, as it was at start; always false off
/// Windows.
bool OwnConsole();

/// Drops the keys pressed so far and waits for a key that EndsWait. The run
/// is over and `status` is its exit status: Ctrl+C, Ctrl+Break or closing
/// the console end the wait too, and the process with that status.
void WaitForKey(int status);

}  // namespace lexiweave
