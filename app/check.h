// The check: reads the tables a merge would read, the way a merge reads
// them, and says what would go wrong with the merged file, table and line,
// before anyone builds with it. It writes nothing.
#pragma once

#include "app/marks.h"
#include "env/fs_ops.h"

namespace lexiweave {

/// Checks every table below NowDir through `disk`, reading ahead on
/// `workers` other threads: prints one line per problem, in walk order, as
/// compilers do ("<table>:<line>: <what is wrong>"), the merge's own line
/// for a table that cannot be read or a folder that cannot be listed, and
/// a closing summary. Returns 1 when a problem was found, else 0. Marks are
/// told apart by tags of `tagBits` bits (MarkSet), and by their text where
/// tags are alike. Throws std::length_error past the set's last place.
int Check(Disk& disk, unsigned workers, unsigned tagBits = MarkSet::kTagBits);
int Check(Disk& disk);

}  // namespace lexiweave
