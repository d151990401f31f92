#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/apply.h"
#include "app/check.h"
#include "app/merge.h"
#include "app/summary.h"
#include "app/usage.h"
#include "env/log.h"
#include "env/startup.h"

namespace lexiweave {
namespace {

// Help and the version touch no file; a text that did not reach its reader
// (a full disk behind a redirection, say) is the run's one failure.
int Answer(const std::string& text) {
  const LogResult r = WriteLine(text);
  return r.err == 0 && r.n == static_cast<std::int64_t>(text.size()) ? 0 : 1;
}

// A run that cannot go on stops with one line. Everything it made went as
// the stack unwound: the temporary with its Output, the threads with their
// ReadAhead; the old output stays.
int Stopped(std::error_code code, std::string reason) {
  log("写文件异常:", Failure{"write", NowDir + "/" + std::string(kOutputName), code, std::move(reason)});
  return 1;
}

// The check writes nothing: its reading of the tables is what stopped.
int CheckStopped(std::error_code code, std::string reason) {
  log("读文件异常:", Failure{"read", NowDir, code, std::move(reason)});
  return 1;
}

// Each table is replaced whole or not at all, so a stop between two leaves
// the ones said written as they were said, and the rest as they were.
int ApplyStopped(std::error_code code, std::string why) {
  log("写文件异常:", Failure{"write", NowDir, code,
                             std::move(why) + "; the run stopped: the tables said written are written, "
                                              "the others keep their old bytes"});
  return 1;
}

}  // namespace
}  // namespace lexiweave

int main(int argc, char** argv) {
  using namespace lexiweave;
  StartPlatform(argc, argv);
  ApplyArgs apply;
  switch (ReadRequest(Args(), kThisSystem, &apply)) {
    case Request::kHelp:
      return Answer(UsageText(kThisSystem));
    case Request::kVersion:
      return Answer(VersionText());
    case Request::kCheck:
      // Its lines are read by scripts, into files and pipes too: a base
      // folder whose name holds a line break must not start a line that
      // reads like a finding.
      EscapeValues(true);
      try {
        return EndCheck(init() ? Check(RealDisk()) : 1);
      } catch (const std::bad_alloc&) {
        return EndCheck(CheckStopped({}, "out of memory; the check stopped"));
      } catch (const std::length_error& e) {
        // More tables than the places of its marks can number.
        return EndCheck(CheckStopped({}, std::string(e.what()) + "; the check stopped"));
      } catch (const std::system_error& e) {
        return EndCheck(CheckStopped(e.code(), "the check stopped"));
      }
    case Request::kApply:
      try {
        return EndCheck(init() ? ApplyFile(RealDisk(), apply.file, apply.dryRun) : 1);
      } catch (const std::bad_alloc&) {
        return EndCheck(ApplyStopped({}, "out of memory"));
      } catch (const std::system_error& e) {
        return EndCheck(ApplyStopped(e.code(), "the system refused a thread or a lock"));
      }
    case Request::kMisused:
      log("用法异常:", ApplyUsage(kThisSystem));
      return EndCheck(2);
    case Request::kMerge:
      break;
  }
  RunTally tally;
  try {
    if (!init()) {
      tally.failures = 1;  // "项目路径异常:", the run's one line
      return EndRun(1, tally);
    }
    const int status = lexiweave::main(RealDisk(), tally);
    return EndRun(status, tally);
  } catch (const std::bad_alloc&) {
    tally.written = false;
    ++tally.failures;
    return EndRun(Stopped({}, "out of memory; the run stopped, and the old output is kept"), tally);
  } catch (const std::system_error& e) {
    // Threads or locks the system refused.
    tally.written = false;
    ++tally.failures;
    return EndRun(Stopped(e.code(), "the run stopped, and the old output is kept"), tally);
  }
}
