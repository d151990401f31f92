#include "env/startup.h"

#include <string_view>

#include "env/fs_ops.h"
#include "env/log.h"
#include "env/paths.h"
#include "env/sys.h"

namespace lexiweave {
namespace {

std::vector<std::string> g_args;

// A Windows path may begin with a volume ("D:/", "//server/share/"), which
// ".." must neither climb above nor remove.
#ifdef _WIN32
constexpr PathStyle kNativeStyle = PathStyle::kWindows;
#else
constexpr PathStyle kNativeStyle = PathStyle::kPosix;
#endif

// Why a system folder is refused, and what to do instead. A batch file
// started from a share runs in the Windows folder, and an elevated console
// opens in the system folder.
constexpr std::string_view kNotTables =
    ", not a folder of tables; nothing was read or written. Start lexiweave.exe in the folder "
    "whose sub-folders hold the tables: double-click it there, or cd there first (a .bat file "
    "on a network share runs in the Windows folder: begin it with pushd \"%~dp0\")";

}  // namespace

void StartPlatform(int argc, char** argv) { g_args = sys::Start(argc, argv); }

const std::vector<std::string>& Args() { return g_args; }

std::optional<std::string> GetNowDir() {
  // With no argument at all the working directory is the only sane choice.
  const std::string first = g_args.empty() ? std::string() : g_args.front();
  const std::string part = CleanSlashPath(SlashDirPart(first), kNativeStyle);
  Failure f{"resolve", part, {}, {}};
  std::string dir;
  if (!sys::ResolvePath(part, dir, f.code)) {
    // Merging into "/" by accident is worse than not merging at all.
    log("项目路径异常:", f);
    return std::nullopt;
  }
  for (const sys::SystemFolder& folder : sys::SystemFolders()) {
    if (!SameWindowsFolder(dir, folder.path)) continue;
    // Thousands of the system's own files would be read as tables, and a
    // run as administrator would leave its output among them.
    log("项目路径异常:", dir + "/: this is " + std::string(folder.what) + std::string(kNotTables));
    return std::nullopt;
  }
  dir += '/';
  log("项目路径:", dir);
  return dir;
}

bool init() {
  std::optional<std::string> dir = GetNowDir();
  if (!dir) return false;
  NowDir = std::move(*dir);
  return true;
}

}  // namespace lexiweave
