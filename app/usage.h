// What a command line asks for, and the texts that answer help and version.
#pragma once

#include <string>
#include <vector>

namespace lexiweave {

/// Which system the texts and the recognised words are for.
enum class System { kPosix, kWindows };

#ifdef _WIN32
inline constexpr System kThisSystem = System::kWindows;
#else
inline constexpr System kThisSystem = System::kPosix;
#endif

enum class Request { kMerge, kCheck, kHelp, kVersion, kApply, kMisused };

/// What `--apply` was given: the returned sheet, named relative to the
/// working directory, and whether to write nothing.
struct ApplyArgs {
  std::string file;
  bool dryRun = false;
};

/// What `args` (the program path first) asks for. Help ("--help", "-h",
/// and "/?" on Windows), the version ("--version") and the check ("--check")
/// only when that word is the one argument after the program path.
/// "--apply FILE", with "--dry-run" after it or before it, puts FILE's
/// translations back (into `apply`, when given); any other command line
/// that begins with one of those two words is misused, and does nothing,
/// since a sheet to put back must never be taken for a merge, which would
/// replace lexiweave.csv. Any other command line merges, whatever else it
/// holds, since scripts pass arguments that were always ignored.
Request ReadRequest(const std::vector<std::string>& args, System system, ApplyArgs* apply = nullptr);

/// The line that says how --apply is used, without its line feed.
std::string ApplyUsage(System system);

/// "lexiweave <version>" and a line feed.
std::string VersionText();

/// A few lines on what a run does, which folder it merges, what it prints
/// and its exit status.
std::string UsageText(System system);

}  // namespace lexiweave
