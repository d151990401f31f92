#include "env/console.h"

#include <gtest/gtest.h>

namespace lexiweave {
namespace {

// Only a console made for this process alone, that a person can see, is the
// program's own; each sign alone missing means another program, or nobody,
// keeps the lines, and a wait there would never end.
TEST(ConsoleTest, OwnOnlyWhenEverySignIsThere) {
  // A double-click, in conhost or in Windows Terminal's tab of its own.
  ConsoleReport own;
  own.processes = 1;
  own.windowHandle = own.isWindow = own.visibleStation = own.input = own.output = true;
  const auto with = [&own](auto change) {
    ConsoleReport r = own;
    change(r);
    return r;
  };
  const struct {
    const char* what;
    ConsoleReport r;
    bool own;
  } cases[] = {
      {"double-click", own, true},
      {"no console, or the query failed", with([](ConsoleReport& r) { r.processes = 0; }), false},
      {"shared with cmd", with([](ConsoleReport& r) { r.processes = 2; }), false},
      {"shared with cmd and a batch file", with([](ConsoleReport& r) { r.processes = 3; }), false},
      {"no window (CREATE_NO_WINDOW)",
       with([](ConsoleReport& r) { r.windowHandle = r.isWindow = false; }), false},
      {"CREATE_NO_WINDOW on 1809: a handle that is no window",
       with([](ConsoleReport& r) { r.isWindow = false; }), false},
      {"a task that runs whether the user is logged on or not",
       with([](ConsoleReport& r) { r.visibleStation = false; }), false},
      {"the same task, its console shared with a batch file",
       with([](ConsoleReport& r) { r.visibleStation = false, r.processes = 2; }), false},
      {"standard input redirected", with([](ConsoleReport& r) { r.input = false; }), false},
      {"standard output redirected", with([](ConsoleReport& r) { r.output = false; }), false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnConsole(c.r), c.own) << c.what;
}

TEST(ConsoleTest, AnyKeyDownEndsTheWaitButAModifierOrLockAlone) {
  const struct {
    const char* what;
    bool down;
    std::uint16_t key;
    bool ends;
  } cases[] = {
      {"letter", true, 0x58, true},
      {"Enter", true, 0x0D, true},
      {"Space", true, 0x20, true},
      {"Esc", true, 0x1B, true},
      {"F1", true, 0x70, true},
      {"an IME's key", true, 0xE5, true},
      {"letter released", false, 0x58, false},
      {"Shift", true, 0x10, false},
      {"Ctrl", true, 0x11, false},
      {"Alt (of Alt+Tab)", true, 0x12, false},
      {"Caps Lock", true, 0x14, false},
      {"left Windows key", true, 0x5B, false},
      {"right Windows key", true, 0x5C, false},
      {"Num Lock", true, 0x90, false},
      {"Scroll Lock", true, 0x91, false},
      {"left Shift", true, 0xA0, false},
      {"right Alt", true, 0xA5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndsWait(c.down, c.key), c.ends) << c.what;
}

}  // namespace
}  // namespace lexiweave
