// The merge driver: walks the table folders and writes the merged file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/read_ahead.h"
#include "env/fs_ops.h"

namespace lexiweave {

/// Name of the merged file in the base directory.
inline constexpr std::string_view kOutputName = "lexiweave.csv";

/// What a run came to, counted as its lines were printed.
struct RunTally {
  std::size_t merged = 0;    ///< "读取表:" lines
  std::size_t leftOut = 0;   ///< "读取表异常:" lines
  std::size_t failures = 0;  ///< lines that report a failure
  bool written = false;      ///< the output replaced the old one
  std::string output;        ///< the output's full path; empty when there is no base directory
};

/// Merges every table below NowDir into kOutputName through `disk`, with a
/// console line per table, reading ahead on `workers` other threads (up to
/// `maxWorkers` where opens are slow), and fills `tally`. Returns the exit status: 1 when a folder could not be
/// listed, a table not read or the output not written, else 0.
int main(Disk& disk, unsigned workers, RunTally& tally, unsigned maxWorkers = ReadAhead::kMaxWorkers);
int main(Disk& disk, unsigned workers, unsigned maxWorkers = ReadAhead::kMaxWorkers);
int main(Disk& disk, RunTally& tally);

}  // namespace lexiweave
