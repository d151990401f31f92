#include "app/usage.h"

#ifndef LEXIWEAVE_VERSION
#error "the build sets LEXIWEAVE_VERSION from the project's version"
#endif

#include <string_view>
#include <utility>

namespace lexiweave {
namespace {

constexpr std::string_view kVersion = LEXIWEAVE_VERSION;
constexpr std::string_view kApply = "--apply";
constexpr std::string_view kDryRun = "--dry-run";

std::string ProgramName(System system) { return system == System::kWindows ? "lexiweave.exe" : "lexiweave"; }

}  // namespace

Request ReadRequest(const std::vector<std::string>& args, System system, ApplyArgs* apply) {
  if (args.size() >= 2 && (args[1] == kApply || args[1] == kDryRun)) {
    const auto isFile = [](const std::string& a) { return !a.empty() && a != kApply && a != kDryRun; };
    ApplyArgs a;
    const std::size_t n = args.size();
    if ((n == 3 || (n == 4 && args[3] == kDryRun)) && args[1] == kApply && isFile(args[2])) {
      a = {args[2], n == 4};
    } else if (n == 4 && args[1] == kDryRun && args[2] == kApply && isFile(args[3])) {
      a = {args[3], true};
    } else {
      return Request::kMisused;
    }
    if (apply != nullptr) *apply = std::move(a);
    return Request::kApply;
  }
  if (args.size() != 2) return Request::kMerge;
  const std::string& word = args[1];
  if (word == "--help" || word == "-h" || (system == System::kWindows && word == "/?")) {
    return Request::kHelp;
  }
  if (word == "--version") return Request::kVersion;
  if (word == "--check") return Request::kCheck;
  return Request::kMerge;
}

std::string VersionText() {
  std::string text = "lexiweave ";
  text += kVersion;
  text += '\n';
  return text;
}

std::string ApplyUsage(System system) {
  const std::string name = ProgramName(system);
  return "--apply takes one FILE, and --dry-run before or after it: " + name + " --apply FILE, or " + name +
         " --apply FILE --dry-run; nothing was done";
}

std::string UsageText(System system) {
  const bool windows = system == System::kWindows;
  const std::string name = ProgramName(system);
  std::string text = "lexiweave ";
  text += kVersion;
  text += ": merges the tables (CSV files whose first line is\n"
          "mark,name,en,tc) in the sub-folders of one folder into its lexiweave.csv.\n"
          "\n"
          "Usage: " + name + "             merge\n"
          "       " + name + " --check     find what would go wrong in the merge; writes nothing\n"
          "       " + name + " --apply FILE [--dry-run]\n"
          "                 put the tc column of FILE back into the tables; with\n"
          "                 --dry-run (before or after), say what it would write, and write nothing\n"
          "       " + name + " --help      this text (also -h" + (windows ? ", /?" : "") + ")\n"
          "       " + name + " --version   the version\n"
          "Any other argument is ignored.\n"
          "\n"
          "Folder: the one the program's path names before its last \"/\", or the\n"
          "working directory if that path has no \"/\". ";
  text += windows ? "So put lexiweave.exe in the\n"
                    "folder and double-click it, or run lexiweave.exe in that folder.\n"
                  : "So put lexiweave on PATH and\n"
                    "run it in the folder, or copy it into the folder and run ./lexiweave.\n";
  text += "\n"
          "Output: a line for the folder (项目路径:) and one for every table merged\n"
          "(读取表:), left out (读取表异常:) or unreadable (读文件异常:); if\n"
          "lexiweave.csv cannot be written (写文件异常:), the old one stays as it was.\n"
          "Exit status: 1 when a line reported a failure, else 0.\n"
          "\n"
          "Check: one line per problem, as <table>:<line>: <what is wrong>, for a table\n"
          "without its header line, a row that is not 4 cells, a row the merge changes\n"
          "(\",,,\" or the header text in it), a quote never closed, an empty or repeated\n"
          "mark, text that is not UTF-8; then 检查结果: with the figures. Exit status 1\n"
          "when it found a problem.\n"
          "\n"
          "Translations back: merge, send lexiweave.csv to be translated, and with what\n"
          "comes back, say back.csv (in Excel: save it as \"CSV UTF-8\"):\n"
          "  " + name + " --apply back.csv --dry-run    what it would write, writing nothing\n"
          "  " + name + " --apply back.csv              writes the tables\n"
          "  " + name + "                               merges again\n"
          "A row of FILE goes to the one table row with its mark, and only while that\n"
          "row's en is still FILE's en; an empty tc erases nothing. Only the tc cell\n"
          "changes. One line per table written (回填表:), one per row not applied\n"
          "(FILE:<line>: <why>), then 回填结果:. Exit status 1 when a row with a tc was\n"
          "not applied or a line reported a failure.\n";
  return text;
}

}  // namespace lexiweave
