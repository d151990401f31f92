#include "env/console.h"

namespace lexiweave {

bool IsOwnConsole(const ConsoleReport& r) {
  return r.processes == 1 && r.windowHandle && r.isWindow && r.visibleStation && r.input &&
         r.output;
}

bool EndsWait(bool keyDown, std::uint16_t key) {
  if (!keyDown) return false;
  switch (key) {
    case 0x10:  // VK_SHIFT
    case 0x11:  // VK_CONTROL
    case 0x12:  // VK_MENU (Alt)
    case 0x14:  // VK_CAPITAL
    case 0x5B:  // VK_LWIN
    case 0x5C:  // VK_RWIN
    case 0x90:  // VK_NUMLOCK
    case 0x91:  // VK_SCROLL
    case 0xA0:  // VK_LSHIFT
    case 0xA1:  // VK_RSHIFT
    case 0xA2:  // VK_LCONTROL
    case 0xA3:  // VK_RCONTROL
    case 0xA4:  // VK_LMENU
    case 0xA5:  // VK_RMENU
      return false;
    default:
      return true;
  }
}

}  // namespace lexiweave
