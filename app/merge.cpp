#include "app/merge.h"

#include "app/clean.h"
#include "env/log.h"

namespace lexiweave {

namespace {
// Shorter texts are too small to be a table and are left out.
constexpr std::size_t kMaxSkippedLength = 8;
}  // namespace

int main(Disk& disk) {
  bool failed = false;
  // The header goes first, so the gathered text is the output as it stands
  // and is written without another copy.
  Text data2;
  data2.Append(kHeader);
  std::string path;
  std::string value;  // reused, so that a table costs no allocation of its own
  for (const std::string& folder : disk.ReadDir("./", 2)) {
    if (folder == "log" || folder == "vv") continue;
    path.assign("./").append(folder);
    for (const std::string& fileName : disk.ReadDir(path, 1)) {
      if (StrContain(fileName, ".meta")) continue;
      // Read straight behind the gathered text and clean it there.
      const std::size_t start = data2.size();
      if (!disk.ReadFile(path, fileName, data2)) failed = true;
      const std::size_t n = data2.size() - start;
      value.assign(NowDir).append(folder).append(1, '/').append(fileName);
      if (n <= kMaxSkippedLength) {
        data2.SetSize(start);
        log("读取表异常:", value);
        continue;
      }
      data2.SetSize(start + CleanTable(data2.data() + start, n));
      log("读取表:", value);
    }
  }
  if (!disk.WriteFile("", kOutputName, data2.view())) failed = true;
  return failed ? 1 : 0;
}

}  // namespace lexiweave
