#include <algorithm>
#include <type_traits>

#include "env/console.h"
#include "env/log.h"
#include "env/utf.h"
#include "env/win_util.h"

namespace lexiweave {
namespace {

HANDLE g_out = INVALID_HANDLE_VALUE;
bool g_isConsole = false;

// Large WriteConsoleW calls fail on some consoles; a few KiB always pass.
constexpr std::size_t kConsolePiece = 4096;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

class Stdout final : public Console {
 public:
  LogResult Write(std::string_view line) override {
    LogResult r;
    if (g_out == INVALID_HANDLE_VALUE || g_out == nullptr) {
      r.err = ERROR_INVALID_HANDLE;
      return r;
    }
    if (g_isConsole) {
      const std::u16string w = Utf8ToUtf16ForDisplay(line);
      std::size_t done = 0;
      while (done < w.size()) {
        std::size_t piece = std::min(w.size() - done, kConsolePiece);
        // Keep the halves of a surrogate pair in one call.
        if (piece > 1 && done + piece < w.size() && IsHighSurrogate(w[done + piece - 1])) --piece;
        DWORD k = 0;
        if (!::WriteConsoleW(g_out, w.data() + done, static_cast<DWORD>(piece), &k, nullptr) ||
            k == 0) {
          r.err = static_cast<int>(::GetLastError());
          return r;
        }
        done += k;
      }
      r.n = static_cast<std::int64_t>(line.size());
      return r;
    }
    while (r.n < static_cast<std::int64_t>(line.size())) {
      DWORD k = 0;
      if (!::WriteFile(g_out, line.data() + r.n, static_cast<DWORD>(line.size() - r.n), &k,
                       nullptr) ||
          k == 0) {
        r.err = static_cast<int>(::GetLastError());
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

namespace {

bool g_own = false;

// Functions of user32, which a console program has not loaded: only a run
// that may be alone in its console pays for its load.
struct User32 {
  BOOL(WINAPI* isWindow)(HWND) = nullptr;
  HWINSTA(WINAPI* processWindowStation)() = nullptr;
  BOOL(WINAPI* objectInformation)(HANDLE, int, PVOID, DWORD, LPDWORD) = nullptr;
};

bool LoadUser32(User32& user) {
  // A known DLL: always the system's own.
  const HMODULE dll = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) return false;
  const auto get = [dll](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
        reinterpret_cast<void*>(::GetProcAddress(dll, name)));
    return fn != nullptr;
  };
  return get(user.isWindow, "IsWindow") &&
         get(user.processWindowStation, "GetProcessWindowStation") &&
         get(user.objectInformation, "GetUserObjectInformationW");
}

// What the system says of this process's console. A query that fails
// answers "no": a wait that nobody can end is the one thing to avoid.
ConsoleReport Examine() {
  ConsoleReport r;
  // Room for two is enough to tell one process from more: a larger count
  // comes back as the count alone. 0, a failed query, means no console.
  DWORD ids[2];
  r.processes = ::GetConsoleProcessList(ids, 2);
  DWORD mode = 0;
  r.input = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  r.output = g_isConsole;
  // NULL without a console window (CREATE_NO_WINDOW); on Windows 10 1809
  // and Server 2019 a value that is no window at all (microsoft/terminal
  // #1175, fixed in 1903). A pseudo-console (Windows Terminal) names a
  // hidden window of its own, so its visibility says nothing.
  const HWND window = ::GetConsoleWindow();
  r.windowHandle = window != nullptr;
  User32 user;
  if (r.processes != 1 || !r.windowHandle || !r.input || !r.output || !LoadUser32(user)) return r;
  r.isWindow = user.isWindow(window) != FALSE;
  // A scheduled task that runs whether the user is logged on or not, or a
  // service, has a window station of its own that no display shows.
  const HWINSTA station = user.processWindowStation();
  USEROBJECTFLAGS flags = {};
  r.visibleStation = station != nullptr &&
                     user.objectInformation(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
                     (flags.dwFlags & WSF_VISIBLE) != 0;
  return r;
}

}  // namespace

void StartConsole() {
  g_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  g_isConsole = g_out != INVALID_HANDLE_VALUE && g_out != nullptr && ::GetConsoleMode(g_out, &mode);
  // A name may hold DEL and the C1 controls: on a console, as on a Linux
  // terminal, control characters are spelt out.
  EscapeValues(g_isConsole);
  g_own = IsOwnConsole(Examine());
  if (!g_own) return;
  // In the classic console a click into the window starts a selection
  // (QuickEdit) that holds every write to the console until Esc: a
  // double-clicked run would stall mid-walk. The console closes with the
  // program, so the mode is not put back; should the system refuse it, the
  // run goes on as it did before.
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (::GetConsoleMode(in, &mode)) {
    (void)::SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE});
  }
}

bool OwnConsole() { return g_own; }

void WaitForKey(int status) {
  // Closing the window, Ctrl+Break, and Ctrl+C wherever it still comes as
  // the system's signal (Wine sends it whatever the mode) end the process
  // from the console's own thread: with the run's status, as a key would.
  win::EndEventsWith(static_cast<DWORD>(status));
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  // Ctrl+C is a key like any other here, so the wait ends by its own way
  // out. The console goes with the process, so the mode is not put back.
  DWORD mode = 0;
  if (::GetConsoleMode(in, &mode)) ::SetConsoleMode(in, mode & ~DWORD{ENABLE_PROCESSED_INPUT});
  // Keys typed while the run went on were not meant as an answer. Should
  // the flush fail, such a key ends the wait early: the one cost.
  ::FlushConsoleInputBuffer(in);
  INPUT_RECORD rec;
  DWORD n = 0;
  // A read that fails ends the wait, which could not end otherwise; the run's
  // lines and its status are the same either way.
  while (::ReadConsoleInputW(in, &rec, 1, &n)) {
    if (n == 1 && rec.EventType == KEY_EVENT &&
        EndsWait(rec.Event.KeyEvent.bKeyDown != 0, rec.Event.KeyEvent.wVirtualKeyCode)) {
      break;
    }
  }
}

}  // namespace lexiweave
