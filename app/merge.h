// The merge driver: walks the table folders and writes the merged file.
#pragma once

#include <string_view>

#include "env/fs_ops.h"

namespace lexiweave {

/// Name of the merged file in the base directory.
inline constexpr std::string_view kOutputName = "lexiweave.csv";

/// Merges every table below NowDir into kOutputName through `disk`, with a
/// console line per table, reading ahead on `workers` other threads.
/// Returns the exit status: 1 when a folder could not be listed, a table
/// not read or the output not written, else 0.
int main(Disk& disk, unsigned workers);
int main(Disk& disk);

}  // namespace lexiweave
