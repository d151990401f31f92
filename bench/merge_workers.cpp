// lexiweave as it is, but for the number of threads that read tables ahead,
// which `--workers N` sets, the most they may grow to where opens are slow,
// `--max-workers N`, and `--threads`, which has threads open the tables
// where the system would batch them (io_uring): scripts/bench times these
// against each other. A bench tool only; the program itself takes no options.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/merge.h"
#include "app/read_ahead.h"
#include "env/fs_ops.h"
#include "env/startup.h"

int main(int argc, char** argv) {
  using namespace lexiweave;
  unsigned workers = ReadAhead::DefaultWorkers();
  if (argc == 2 && std::strcmp(argv[1], "--default-workers") == 0) {
    std::printf("%u\n", workers);
    return 0;
  }
  unsigned maxWorkers = ReadAhead::kMaxWorkers;
  Disk* disk = &RealDisk();
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (std::strcmp(argv[i], "--threads") == 0) {
      disk = &ThreadedRealDisk();
    } else if (valued && std::strcmp(argv[i], "--workers") == 0) {
      workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (valued && std::strcmp(argv[i], "--max-workers") == 0) {
      maxWorkers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    }
  }
  StartPlatform(argc, argv);
  if (!init()) return 1;
  return lexiweave::main(*disk, workers, maxWorkers);
}
