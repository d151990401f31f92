// Splitting a Windows command line into arguments. Pure, tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lexiweave {

/// Splits a command line (UTF-8) into arguments. Backslashes count only in
/// front of a double quote; `""` inside quotes yields one quote and ends the
/// quoting (the pre-2008 rule, which CommandLineToArgvW no longer follows).
/// The first argument follows the same rules as the others. A line of blanks
/// and tabs alone gives no argument at all.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace lexiweave
