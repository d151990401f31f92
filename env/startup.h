// Start-up: the argument list, and the base directory fixed from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lexiweave {

/// The platform's start-up: error dialogs off, console examined, arguments
/// split. Call once, first.
void StartPlatform(int argc, char** argv);

/// The argument list StartPlatform made, the program path first.
const std::vector<std::string>& Args();

/// The base directory from the first argument's "/"-directory part and the
/// working directory, followed by "/", after printing it as "项目路径:".
/// When it cannot be resolved, or is a folder of the system's own (the
/// Windows folder), prints "项目路径异常:" and returns nothing, before
/// anything is read or written.
std::optional<std::string> GetNowDir();

/// Sets NowDir from GetNowDir; false when the base directory is unknown.
bool init();

}  // namespace lexiweave
