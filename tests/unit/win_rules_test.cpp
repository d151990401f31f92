// The Windows program's decisions over the system's answers, driven here by
// scripted answers: those of shares, FAT and exFAT, old Windows and Wine,
// which no machine at hand gives.
#include "env/win_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "env/sys.h"

namespace lexiweave::win {
namespace {

// Appends `word` to the blank-separated `list`.
void Add(std::string& list, std::string_view word) {
  if (!list.empty()) list += ' ';
  list += word;
}

// `word` `n` times, blank-separated.
std::string Times(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) Add(out, word);
  return out;
}

// Answers in turn, the last one again and again.
std::uint32_t Next(const std::vector<std::uint32_t>& answers, std::size_t& at) {
  if (answers.empty()) {
    ADD_FAILURE() << "a call that no answer was scripted for";
    return kInvalidFunction;
  }
  return answers[std::min(at++, answers.size() - 1)];
}

// --- The temporary ---------------------------------------------------------------

class ScriptedMaker final : public TempMaker {
 public:
  explicit ScriptedMaker(std::vector<std::uint32_t> answers) : answers_(std::move(answers)) {}
  std::uint32_t Make(bool writeDac) override {
    Add(calls, writeDac ? "dac" : "plain");
    return Next(answers_, at_);
  }
  std::string calls;  ///< "dac" or "plain" for each call, with or without WRITE_DAC

 private:
  std::vector<std::uint32_t> answers_;
  std::size_t at_ = 0;
};

TEST(MakeTemporary, AsksForWriteDacOnlyWithAListToGiveAndGoesWithoutItWhereRefused) {
  const struct {
    const char* what;
    bool wantDac;  // the old output has an access list to carry over
    std::vector<std::uint32_t> answers;
    std::string calls;
    std::uint32_t err;
    bool writeDac;
  } cases[] = {
      {"a new output: no list to give", false, {0}, "plain", 0, false},
      {"a replaced output, in a folder that grants WRITE_DAC", true, {0}, "dac", 0, true},
      {"a share whose users may change but not set permissions", true, {kAccessDenied, 0},
       "dac plain", 0, false},
      {"a folder that takes no new file at all", true, {kAccessDenied, kAccessDenied}, "dac plain",
       kAccessDenied, false},
      {"a new output in a folder that takes no new file: asked once", false, {kAccessDenied},
       "plain", kAccessDenied, false},
      {"names taken by leftovers met by chance", true, {kFileExists, kAlreadyExists, 0},
       "dac dac dac", 0, true},
      {"a taken name, then WRITE_DAC refused", true, {kFileExists, kAccessDenied, 0},
       "dac dac plain", 0, false},
      {"WRITE_DAC refused, then a taken name", true, {kAccessDenied, kFileExists, 0},
       "dac plain plain", 0, false},
      {"a full disk stops at once", true, {kDiskFull}, "dac", kDiskFull, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedMaker maker(c.answers);
    const Made made = MakeTemporary(maker, c.wantDac);
    EXPECT_EQ(maker.calls, c.calls);
    EXPECT_EQ(made.err, c.err);
    // Only a file made with the right may be given the old list.
    if (made.err == 0) {
      EXPECT_EQ(made.writeDac, c.writeDac);
    }
  }
}

TEST(MakeTemporary, GivesUpAfterAHundredTakenNames) {
  for (const bool wantDac : {false, true}) {
    ScriptedMaker maker({kFileExists});
    EXPECT_EQ(MakeTemporary(maker, wantDac).err, kFileExists);
    EXPECT_EQ(maker.calls, Times(wantDac ? "dac" : "plain", sys::kNameTries));
  }
}

// --- The rename --------------------------------------------------------------------

const char* Name(RenameWay way) {
  switch (way) {
    case RenameWay::kPosix:
      return "posix";
    case RenameWay::kReplace:
      return "replace";
    case RenameWay::kClassic:
      return "classic";
    case RenameWay::kByName:
      return "byname";
  }
  return "?";
}

class ScriptedRenamer final : public Renamer {
 public:
  std::map<RenameWay, std::vector<std::uint32_t>> answers;
  bool readyFails = false;
  std::string calls;  ///< each way tried, and "ready" for the step before a move by name
  unsigned waited = 0;  ///< ms

  std::uint32_t Rename(RenameWay way) override {
    Add(calls, Name(way));
    return Next(answers[way], at_[way]);
  }
  bool ReadyByName(Failure& f) override {
    Add(calls, "ready");
    return !readyFails || sys::Fail(f, "close", kDiskFull);
  }
  void Wait(unsigned ms) override { waited += ms; }

 private:
  std::map<RenameWay, std::size_t> at_;
};

TEST(RenameOver, FallsBackOnEveryNotTakenAnswerAndOnNothingElse) {
  using W = RenameWay;
  const std::string held = Times("posix", kLockRetries + 1);
  const struct {
    const char* what;
    bool posix;  // the volume says it renames with POSIX semantics
    std::map<RenameWay, std::vector<std::uint32_t>> answers;
    bool readyFails;
    std::string calls;
    std::string_view op;  // the failure's step; empty when renamed
    std::uint32_t err;
    unsigned waited;
  } cases[] = {
      {"NTFS", true, {{W::kPosix, {0}}}, false, "posix", "", 0, 0},
      {"Windows before 10 1607, and Wine: the class is unknown", true,
       {{W::kPosix, {kInvalidParameter}}, {W::kReplace, {kInvalidParameter}}, {W::kClassic, {0}}},
       false, "posix replace classic", "", 0, 0},
      {"a file system that does not support it", true,
       {{W::kPosix, {kNotSupported}}, {W::kReplace, {kNotSupported}}, {W::kClassic, {0}}}, false,
       "posix replace classic", "", 0, 0},
      {"a network file system without the request", true,
       {{W::kPosix, {kInvalidFunction}}, {W::kReplace, {kInvalidFunction}}, {W::kClassic, {0}}},
       false, "posix replace classic", "", 0, 0},
      {"exFAT", true,
       {{W::kPosix, {kFileSystemLimitation}},
        {W::kReplace, {kFileSystemLimitation}},
        {W::kClassic, {0}}},
       false, "posix replace classic", "", 0, 0},
      {"the POSIX flag refused, the class taken", true,
       {{W::kPosix, {kNotSupported}}, {W::kReplace, {0}}}, false, "posix replace", "", 0, 0},
      {"a volume without POSIX semantics (FAT, many shares)", false, {{W::kClassic, {0}}}, false,
       "classic", "", 0, 0},
      {"nothing renames by handle: moved by name", false,
       {{W::kClassic, {kInvalidFunction}}, {W::kByName, {0}}}, false, "classic ready byname", "",
       0, 0},
      {"every way refused", true,
       {{W::kPosix, {kNotSupported}},
        {W::kReplace, {kNotSupported}},
        {W::kClassic, {kNotSupported}},
        {W::kByName, {kNotSupported}}},
       false, "posix replace classic ready byname", "rename", kNotSupported, 0},
      {"the handle cannot be let go before the move by name", false,
       {{W::kClassic, {kNotSupported}}}, true, "classic ready", "close", kDiskFull, 0},
      {"a scanner holds the old output for a moment", true,
       {{W::kPosix, {kSharingViolation, kAccessDenied, 0}}}, false, "posix posix posix", "", 0,
       20 + 40},
      {"a lock that passes before the move by name goes", false,
       {{W::kClassic, {kNotSupported}}, {W::kByName, {kLockViolation, 0}}}, false,
       "classic ready byname byname", "", 0, 20},
      {"held for good: about a second, then the failure", true, {{W::kPosix, {kAccessDenied}}},
       false, held, "rename", kAccessDenied, 1100},
      {"another device: no copy instead", true, {{W::kPosix, {kNotSameDevice}}}, false, "posix",
       "rename", kNotSameDevice, 0},
      {"a full disk", false, {{W::kClassic, {kDiskFull}}}, false, "classic", "rename", kDiskFull,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRenamer renamer;
    renamer.answers = c.answers;
    renamer.readyFails = c.readyFails;
    Failure f;
    EXPECT_EQ(RenameOver(renamer, c.posix, f), c.op.empty());
    EXPECT_EQ(renamer.calls, c.calls);
    EXPECT_EQ(f.op, c.op);
    EXPECT_EQ(static_cast<std::uint32_t>(f.code.value()), c.err);
    EXPECT_EQ(renamer.waited, c.waited);
  }
}

// --- A table held for a moment --------------------------------------------------------

TEST(TableOpen, WaitsOutALockThatPassesAndNotAFileThatMayNotBeRead) {
  struct Answer {
    std::uint32_t code;
    std::uint32_t status;
  };
  const Answer sharing{kSharingViolation, 0xC0000043};  // STATUS_SHARING_VIOLATION
  const Answer deleting{kAccessDenied, kStatusDeletePending};
  const Answer denied{kAccessDenied, kStatusAccessDenied};
  const Answer opened{0, 0};
  const struct {
    const char* what;
    std::vector<Answer> answers;  // in turn, the last one again and again
    int tries;
    unsigned waited;
    std::uint32_t err;
  } cases[] = {
      {"free", {opened}, 1, 0, 0},
      {"held without sharing for a moment", {sharing, sharing, opened}, 3, 20 + 40, 0},
      {"a byte range locked for a moment", {{kLockViolation, 0}, opened}, 2, 20, 0},
      {"deleted while another program had it open, then saved again", {deleting, opened}, 2, 20, 0},
      {"held for good", {sharing}, kLockRetries + 1, 1100, kSharingViolation},
      {"deleted and still held", {deleting}, kLockRetries + 1, 1100, kAccessDenied},
      {"may not be read: no wait", {denied}, 1, 0, kAccessDenied},
      {"refused, the reason unknown: no wait", {{kAccessDenied, 0}}, 1, 0, kAccessDenied},
      {"gone", {{kFileNotFound, 0}}, 1, 0, kFileNotFound},
      {"held, then gone", {sharing, {kFileNotFound, 0}}, 2, 20, kFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int tries = 0;
    unsigned waited = 0;
    std::uint32_t status = 0;
    const std::uint32_t err = Retry(
        [&] {
          const Answer a = c.answers[std::min<std::size_t>(tries++, c.answers.size() - 1)];
          status = a.status;
          return a.code;
        },
        [&status](std::uint32_t code) { return IsPassingTableLock(code, status); },
        [&waited](unsigned ms) { waited += ms; });
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(waited, c.waited);
  }
}

// --- Links ---------------------------------------------------------------------------

TEST(IsLink, EveryNameSurrogateAndNothingElse) {
  const std::uint32_t dir = kAttributeDirectory;
  const std::uint32_t reparse = kAttributeDirectory | kAttributeReparsePoint;
  const struct {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    bool link;
  } cases[] = {
      {"a folder", dir, 0, false},
      {"a symbolic link", reparse, 0xA000000C, true},
      {"a junction", reparse, 0xA0000003, true},
      {"a WSL symbolic link", reparse, 0xA000001D, true},
      {"a file's symbolic link", kAttributeReparsePoint, 0xA000000C, true},
      {"a synced folder's placeholder", reparse, 0x9000101A, false},
      {"a deduplicated file", kAttributeReparsePoint, 0x80000013, false},
      {"an app execution alias", kAttributeReparsePoint, 0x8000001B, false},
      // The listing's tag field holds the extended attributes' size then.
      {"no reparse point: the tag field means nothing", dir, 0xA000000C, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLink(c.attributes, c.tag), c.link) << c.what;
}

}  // namespace
}  // namespace lexiweave::win
