#include "app/read_ahead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "app/check.h"
#include "app/merge.h"
#include "app/walk.h"
#include "env/sys.h"
#include "tests/unit/fake_disk.h"
#include "tests/unit/fake_ring.h"
#include "tests/sanitizers.h"

// The sanitizers bring allocators of their own, which this one would stand
// in for: under them, the test of memory says so and does not run.
#define LEXIWEAVE_OWN_ALLOCATOR (!LEXIWEAVE_ASAN && !LEXIWEAVE_TSAN)
// Under ThreadSanitizer a thread sleeps on the runtime's own locks, now and
// then for longer than a slow open: an open the runtime held up and one the
// storage held up look alike to the timer of opens.
#define LEXIWEAVE_OWN_SLEEPS LEXIWEAVE_TSAN

// The heap the process holds, and the most it held since the last Reset: a
// run's memory, whatever it was allocated for.
namespace {
std::atomic<long long> g_held{0};
std::atomic<long long> g_peak{0};
#if LEXIWEAVE_OWN_ALLOCATOR
void Held(long long n) {
  const long long now = g_held.fetch_add(n) + n;
  for (long long peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
}
void* Take(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Held(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void Give(void* p) {
  if (p == nullptr) return;
  Held(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
#endif
}  // namespace

#if LEXIWEAVE_OWN_ALLOCATOR
void* operator new(std::size_t n) { return Take(n); }
void* operator new[](std::size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
#endif

namespace lexiweave {
namespace {

using testing::FakeDisk;
using testing::FakeRing;
using testing::RecordingConsole;
using testing::RingFaults;

// A tree of every kind of table the window meets: too short to merge,
// small, around a buffer's size and several buffers long, unreadable, and
// failing midway; with header lines, comma runs and line breaks where a
// buffer ends.
void RandomTree(FakeDisk& disk, std::uint64_t seed, unsigned tables) {
  std::mt19937_64 rng(seed);
  const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::size_t sizes[] = {0, 5, 8, 9, 200, 4000, kSlotBytes - 2, kSlotBytes - 1, kSlotBytes,
                               kSlotBytes + 1, 2 * kSlotBytes + 7, 5 * kSlotBytes / 2};
  for (unsigned i = 0; i < tables; ++i) {
    const std::string folder = "f" + std::to_string(pick(6));
    const std::string name = std::to_string(i) + ".csv";
    std::string text = pick(4) == 0 ? "" : "mark,name,en,tc\n";
    const std::size_t size = sizes[pick(std::size(sizes))];
    while (text.size() < size) {
      text += "k" + std::to_string(pick(1000)) + (pick(5) == 0 ? ",,," : ",n,e,") + "文本" +
              (pick(3) == 0 ? "\r\n" : "\n");
    }
    text.resize(size);
    disk.File(folder, name, text);
    const std::size_t fate = pick(20);
    if (fate == 0) disk.Unreadable(folder, name);
    if (fate == 1 && size > 10) disk.BreaksAfter(folder, name, pick(size));
  }
}

struct Outcome {
  int status;
  std::string output;
  std::vector<std::string> lines;
};

// The merge of a fresh copy of the tree `seed`, through `ring` when given,
// else read by the driver itself, the plain way.
Outcome Merge(std::uint64_t seed, unsigned tables, const std::function<std::unique_ptr<sys::Ring>(FakeDisk&)>& ring) {
  FakeDisk disk;
  RandomTree(disk, seed, tables);
  if (ring) {
    disk.UseRing([&ring](FakeDisk& d) -> std::unique_ptr<Fetcher> {
      return std::make_unique<sys::RingFetcher>(ring(d));
    });
  }
  RecordingConsole console;
  RunTally tally;
  Outcome o;
  o.status = lexiweave::main(disk, 0, tally);
  const auto it = disk.written.find("lexiweave.csv");
  o.output = it == disk.written.end() ? "(none)" : it->second;
  o.lines = console.lines;
  return o;
}

class RingAnswers : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { NowDir = "/data/tables/"; }
  void TearDown() override { NowDir.clear(); }
};

INSTANTIATE_TEST_SUITE_P(InFlight, RingAnswers, ::testing::Values(1u, 3u, 64u));

// Whatever a ring answers, in whatever order, the run is the plain way's:
// the same bytes, the same lines, the same status. Reads land in their
// buffers only as they end (before then the buffers hold poison), so a
// buffer handed on before every read into it was reaped shows in the
// output, and a table left out for an answer that says nothing of it
// shows in the lines.
TEST_P(RingAnswers, MergeIsThePlainWaysWhateverTheRingAnswers) {
  const unsigned fixed = GetParam();
  const RingFaults kinds[] = {
      {},                                           // only the order
      {10, 10, 30, 0, 0, 0, 0, 1},                  // opens and reads that say nothing, short reads
      {0, 0, 0, 20, 20, 0, 0, 2},                   // sends that take nothing, or part
      {15, 15, 25, 15, 15, 0, 0, 3},                // all of it at once
  };
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Outcome plain = Merge(seed, 60, nullptr);
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", answers " + std::to_string(k));
      const Outcome ringed = Merge(seed, 60, [&](FakeDisk& d) {
        return std::make_unique<FakeRing>(d, fixed, seed * 31 + k, kinds[k]);
      });
      EXPECT_EQ(ringed.status, plain.status);
      if (ringed.output != plain.output) {
        std::size_t at = 0;
        while (at < ringed.output.size() && at < plain.output.size() && ringed.output[at] == plain.output[at]) ++at;
        ADD_FAILURE() << "the output differs from the plain way's at byte " << at << " of " << plain.output.size()
                      << " (" << ringed.output.size() << ")";
      }
      for (std::size_t i = 0; i < std::min(ringed.lines.size(), plain.lines.size()); ++i) {
        if (ringed.lines[i] != plain.lines[i]) {
          ADD_FAILURE() << "line " << i << ": " << ringed.lines[i] << " instead of " << plain.lines[i];
          break;
        }
      }
      EXPECT_EQ(ringed.lines.size(), plain.lines.size());
    }
  }
}

// A ring that stops taking steps midway, or memory that runs out in the
// process while tables are in flight: the run goes on the plain way, or
// stops with the failure, and never hangs.
TEST_P(RingAnswers, RingThatGivesUpOrRunsOutOfMemoryNeverHangs) {
  const unsigned fixed = GetParam();
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome plain = Merge(seed, 40, nullptr);
    RingFaults dies;
    dies.dies = 10;
    dies.submitPart = 20;
    const Outcome ringed = Merge(seed, 40, [&](FakeDisk& d) {
      return std::make_unique<FakeRing>(d, fixed, seed, dies);
    });
    EXPECT_EQ(ringed.status, plain.status);
    EXPECT_TRUE(ringed.output == plain.output);
    EXPECT_THAT(ringed.lines, ::testing::ElementsAreArray(plain.lines));

    RingFaults oom;
    oom.throwAt = static_cast<unsigned>(3 + seed * 5);
    EXPECT_THROW(Merge(seed, 40, [&](FakeDisk& d) { return std::make_unique<FakeRing>(d, fixed, seed, oom); }),
                 std::bad_alloc);
  }
}

// The check reads its tables through the same window, and says the same.
TEST_P(RingAnswers, CheckIsThePlainWaysWhateverTheRingAnswers) {
  const RingFaults answers = {15, 15, 25, 15, 15, 0, 0, 3};
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The check writes many lines at a time, as they come: what it said,
    // whole, is what counts.
    std::string lines[2];
    int status[2];
    for (int ringed = 0; ringed < 2; ++ringed) {
      FakeDisk disk;
      RandomTree(disk, seed, 50);
      if (ringed) {
        disk.UseRing([&](FakeDisk& d) -> std::unique_ptr<Fetcher> {
          return std::make_unique<sys::RingFetcher>(std::make_unique<FakeRing>(d, GetParam(), seed, answers));
        });
      }
      RecordingConsole console;
      status[ringed] = Check(disk, 0);
      for (const std::string& l : console.lines) lines[ringed] += l;
    }
    EXPECT_EQ(status[1], status[0]);
    EXPECT_TRUE(lines[1] == lines[0]) << "the check says otherwise through the ring";
  }
}

// Threads that fetch into a window of `depth` tables at most.
class Capped final : public Fetcher {
 public:
  Capped(std::unique_ptr<Fetcher> threads, std::size_t depth) : threads_(std::move(threads)), depth_(depth) {}
  void Start(const FetchJob& job) override { threads_->Start(job); }
  void Wait(std::vector<Fetched>& done) override { threads_->Wait(done); }
  std::size_t depth() const override { return depth_; }

 private:
  std::unique_ptr<Fetcher> threads_;
  std::size_t depth_;
};

class WindowOfThreads : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { NowDir = "/data/tables/"; }
  void TearDown() override { NowDir.clear(); }
};

INSTANTIATE_TEST_SUITE_P(Depth, WindowOfThreads, ::testing::Values(1u, 3u, 64u));

// Threads fill a window of any size as the plain way reads: the same bytes,
// lines and status, tables that fail and tables of many buffers among them,
// whatever the reads hand out at a time.
TEST_P(WindowOfThreads, MergeIsThePlainWays) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    for (const unsigned workers : {1u, 3u, 8u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", workers " + std::to_string(workers));
      Outcome got[2];
      for (int threads = 0; threads < 2; ++threads) {
        FakeDisk disk;
        RandomTree(disk, seed, 60);
        disk.ShortReads(kSlotBytes / 3 + 5);
        if (threads) {
          disk.UseRing([&](FakeDisk&) -> std::unique_ptr<Fetcher> {
            return std::make_unique<Capped>(ReadAhead::Threads(workers), GetParam());
          });
        }
        RecordingConsole console;
        RunTally tally;
        got[threads].status = lexiweave::main(disk, 0, tally);
        got[threads].output = disk.written.count("lexiweave.csv") ? disk.written.at("lexiweave.csv") : "(none)";
        got[threads].lines = console.lines;
      }
      EXPECT_EQ(got[1].status, got[0].status);
      EXPECT_TRUE(got[1].output == got[0].output);
      EXPECT_THAT(got[1].lines, ::testing::ElementsAreArray(got[0].lines));
    }
  }
}

// Where the ring shows the storage quick and there are workers to spread
// the work over, threads take over; the tables already on the ring end
// there. The run is the plain way's either way.
TEST(RingOrThreads, ThreadsTakeOverOnAQuickStorageAndTheRunIsThePlainWays) {
  NowDir = "/data/tables/";
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome plain = Merge(seed, 300, nullptr);
    // Whether the storage looks quick is learned from how opens went on
    // this machine: a loaded one (or a sanitizer's runtime) may hold up the
    // first few long enough to look like a slow storage's. Every run is the
    // plain way's; one of a few shows the threads taking over.
    std::size_t fewest = SIZE_MAX;
    for (int attempt = 0; attempt < 5 && fewest >= 200; ++attempt) {
      FakeDisk disk;
      RandomTree(disk, seed, 300);
      std::size_t opens = 0;
      disk.UseRing([&](FakeDisk& d) -> std::unique_ptr<Fetcher> {
        auto made = std::make_unique<FakeRing>(d, kSlots, seed, RingFaults{10, 10, 20, 10, 10, 0, 0, 2});
        made->CountOpens(&opens);
        return std::make_unique<sys::RingFetcher>(std::move(made));
      });
      RecordingConsole console;
      RunTally tally;
      EXPECT_EQ(lexiweave::main(disk, 3, tally), plain.status);
      EXPECT_TRUE(disk.written.at("lexiweave.csv") == plain.output);
      EXPECT_THAT(console.lines, ::testing::ElementsAreArray(plain.lines));
      EXPECT_GT(opens, 0u) << "the ring fetched the first tables";
      fewest = std::min(fewest, opens);
    }
    EXPECT_LT(fewest, 200u) << "threads fetched the rest";
  }
  NowDir.clear();
}

// Opens sent in the call go to the kernel's workers once sending them sleeps
// (the storage keeps them waiting), and come back into the call once a try
// shows that they no longer do.
TEST(RingOpens, GoToTheKernelsWorkersWhileTheyWaitAndComeBack) {
  if (LEXIWEAVE_OWN_SLEEPS) {
    GTEST_SKIP() << "ThreadSanitizer's runtime sleeps on its own locks, which the timer of opens "
                    "takes for the storage's wait; the plain and address-sanitized builds run this";
  }
  NowDir = "/data/tables/";
  FakeDisk disk;
  for (int i = 0; i < 1500; ++i) disk.File("f" + std::to_string(i / 100), std::to_string(i), "mark,name,en,tc\nk,n,e,t\n");
  FakeRing* ring = nullptr;
  disk.UseRing([&ring](FakeDisk& d) -> std::unique_ptr<Fetcher> {
    auto made = std::make_unique<FakeRing>(d, 8, 1);
    ring = made.get();
    return std::make_unique<sys::RingFetcher>(std::move(made));
  });
  RecordingConsole console;
  Failure f;
  const std::shared_ptr<Folder> base = disk.OpenBase(f);
  Listing folders = base->ReadDir(2);
  Walk walk(base, std::move(folders.names));
  ReadAhead tables([&walk](Table& t) { return walk.Next(t); }, ReadAhead::For(disk, 0));
  Table t;
  const auto take = [&](int n) {
    for (int k = 0; k < n; ++k) ASSERT_TRUE(tables.Next(t));
  };
  take(50);
  ASSERT_NE(ring, nullptr);
  EXPECT_FALSE(ring->asyncOpens().back()) << "on a quick storage, opens go in the call";
  ring->OpensSleep(3 * kSlowOpen);
  take(600);
  const std::vector<bool> slow = ring->asyncOpens();
  EXPECT_TRUE(slow.back()) << "opens that sleep in the call go to the workers";
  // Now and then one open is tried in the call, to learn whether they still
  // wait; but only one now and then, since each waits there.
  const auto tried = std::count(slow.end() - 400, slow.end(), false);
  EXPECT_GT(tried, 0);
  EXPECT_LT(tried, 10);
  ring->OpensSleep(std::chrono::microseconds(0));
  take(600);
  EXPECT_FALSE(ring->asyncOpens().back()) << "opens that wait no more come back into the call";
  NowDir.clear();
}

// All that a run holds for its tables is the window, made once: the heap a
// merge holds at its peak is the same for a tree of a hundred tables and
// of a thousand, and for tables of a few KiB and of many buffers, and
// within the window, the output's buffers and a little besides.
TEST(ReadAheadWindow, MemoryIsOneConstantWhateverTheTree) {
  if (!LEXIWEAVE_OWN_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator counts the heap here, not the test's";
  NowDir = "/data/tables/";
  const auto peak = [](unsigned tables, std::size_t size, unsigned workers) {
    FakeDisk disk;
    disk.Quiet();
    const std::string table = "mark,name,en,tc\n" + std::string(size, 'x');
    for (unsigned i = 0; i < tables; ++i) disk.File("f" + std::to_string(i % 7), std::to_string(i), table);
    if (workers == 1000) testing::UseScrambledRing(disk);
    RecordingConsole console;
    console.lines.reserve(2 * tables + 8);
    const long long before = g_held.load();
    g_peak.store(before);
    RunTally tally;
    EXPECT_EQ(lexiweave::main(disk, workers == 1000 ? 0 : workers, tally), 0);
    return g_peak.load() - before;
  };
  // What a run holds besides the window and the output's buffer: the walk's
  // listings and names, a line to print, the decoder's run, the fetcher.
  constexpr long long kBesides = 1 << 20;
  for (const unsigned workers : {0u, 3u, 1000u}) {
    SCOPED_TRACE(workers);
    const long long small = peak(100, 3000, workers);
    const long long many = peak(1000, 3000, workers);
    const long long big = peak(20, 6 * kSlotBytes, workers);
    EXPECT_LE(small, static_cast<long long>(kWindowBytes + Output::kBufferBytes) + kBesides);
    EXPECT_LE(many, small + (1 << 18)) << "a thousand tables hold more than a hundred";
    EXPECT_LE(big, small + (1 << 18)) << "tables of many buffers hold more than small ones";
  }
  NowDir.clear();
}

// An open that waits on the storage sleeps; one that only waits for a core,
// on a machine that is busy, does not: the threads double for the first
// alone.
TEST(OpenTimer, CountsSleepsNotTimeOnABusyCore) {
  sys::OpenTimer spun;
  spun.Start();
  for (const auto until = std::chrono::steady_clock::now() + 3 * kSlowOpen; std::chrono::steady_clock::now() < until;) {
  }
  EXPECT_FALSE(spun.Waited());
  sys::OpenTimer slept;
  slept.Start();
  const timespec pause = {0, 3 * 1000 * static_cast<long>(kSlowOpen.count())};
  ::nanosleep(&pause, nullptr);
  EXPECT_TRUE(slept.Waited());
  sys::OpenTimer quick;
  quick.Start();
  EXPECT_FALSE(quick.Waited());
}

// Threads are started for the cores the process may run on: pinned to one
// (taskset, a container's cpuset), one, whatever the machine has.
TEST(Cores, AsManyAsTheAffinityLeaves) {
  cpu_set_t was;
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  EXPECT_EQ(sys::Cores(), static_cast<unsigned>(CPU_COUNT(&was)));
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(sys::Cores(), 1u);
  EXPECT_EQ(ReadAhead::DefaultWorkers(), 0u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof was, &was), 0);
}

}  // namespace
}  // namespace lexiweave
