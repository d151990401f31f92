// Translations put back: the tc column of a sheet that comes back from the
// translators, written into the tables the merge made it from, each row
// matched by its mark, and only where the sheet's row is still the table's.
#pragma once

#include <cstddef>
#include <string>

#include "env/fs_ops.h"

namespace lexiweave {

/// A table is rewritten only when it is held whole, up to this many bytes.
inline constexpr std::size_t kMaxRewritten = std::size_t{64} << 20;
/// A sheet is read whole, up to this many bytes.
inline constexpr std::size_t kMaxSheet = std::size_t{1} << 30;

/// Puts the tc column of the sheet `bytes`, which its lines name `file`,
/// back into the tables below NowDir through `disk`: the walk is read
/// first, ahead on `workers` other threads, for the marks of the whole
/// walk, and then each table that gets a change is read again and
/// replaced. With `dryRun` nothing is written. Prints one line per table
/// written, one per row of the sheet not applied ("<file>:<line>: <why>")
/// and a summary. Returns 0 when every row with a tc was applied (or would
/// be) or was already the table's, and no line reported a failure; else 1.
int Apply(Disk& disk, const std::string& file, std::string bytes, bool dryRun, unsigned workers);

/// The same for the sheet `file`, named relative to the working directory
/// and read first.
int ApplyFile(Disk& disk, const std::string& file, bool dryRun);

}  // namespace lexiweave
