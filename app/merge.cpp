#include "app/merge.h"

#include <utility>

#include "app/walk.h"

namespace lexiweave {

int main(Disk& disk, unsigned workers, RunTally& tally, unsigned maxWorkers) {
  tally = RunTally{};
  tally.output = NowDir + std::string(kOutputName);
  Failure f;
  const std::shared_ptr<Folder> base = disk.OpenBase(f);
  Listing folders = base ? base->ReadDir(2) : Listing{{}, std::move(f)};
  if (folders.failure) {
    // Merging nothing would pass for a run over empty folders: the old
    // output is worth more than that.
    log("读文件异常:", *folders.failure);
    ++tally.failures;
    return 1;
  }
  Output out(*base, "", kOutputName);
  out.Append(kHeader);
  Walk walk(base, std::move(folders.names));
  ReadAhead tables([&walk](Table& t) { return walk.Next(t); },
                   ReadAhead::For(disk, workers, maxWorkers), ReadAhead::Console::kInTurn);
  Table t;
  TableText text;
  std::string value;  // reused, so that a table costs no allocation of its own
  while (tables.Next(t)) {
    if (t.fileName.empty()) {
      log("读文件异常:", *t.failure);
      ++tally.failures;
      continue;
    }
    value.assign(NowDir).append(t.folder).append(1, '/').append(t.fileName);
    const std::uint64_t start = out.size();
    // Cleaned straight into the output's buffer.
    if (IsReadOn(t) && ReadTable(t, text, out, [](const char*, std::size_t) {})) {
      log("读取表:", value);
      ++tally.merged;
      continue;
    }
    if (t.failure) {
      log("读文件异常:", *t.failure);
      ++tally.failures;
      out.TakeBack(start, value);
    }
    log("读取表异常:", value);
    ++tally.leftOut;
  }
  tally.written = out.Finish();
  if (!tally.written) {
    log("写文件异常:", out.failure());
    ++tally.failures;
  }
  return tally.failures != 0 ? 1 : 0;
}

int main(Disk& disk, unsigned workers, unsigned maxWorkers) {
  RunTally tally;
  return main(disk, workers, tally, maxWorkers);
}

int main(Disk& disk, RunTally& tally) { return main(disk, ReadAhead::DefaultWorkers(), tally); }

}  // namespace lexiweave
