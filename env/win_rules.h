// What the Windows code makes of the system's answers, and the sequences of
// calls that depend on them, apart from the calls themselves: portable, so
// that every answer a real Windows, a share or a file system may give is
// tested on any host. sys_win32.cpp makes the calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "env/log.h"

namespace lexiweave::win {

// The system's error codes met here (winerror.h); sys_win32.cpp checks them
// against the system's own headers, which lack ERROR_FILE_SYSTEM_LIMITATION.
inline constexpr std::uint32_t kInvalidFunction = 1;         // ERROR_INVALID_FUNCTION
inline constexpr std::uint32_t kFileNotFound = 2;            // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kAccessDenied = 5;            // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kNotSameDevice = 17;          // ERROR_NOT_SAME_DEVICE
inline constexpr std::uint32_t kSharingViolation = 32;       // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t kLockViolation = 33;          // ERROR_LOCK_VIOLATION
inline constexpr std::uint32_t kNotSupported = 50;           // ERROR_NOT_SUPPORTED
inline constexpr std::uint32_t kFileExists = 80;             // ERROR_FILE_EXISTS
inline constexpr std::uint32_t kInvalidParameter = 87;       // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kDiskFull = 112;              // ERROR_DISK_FULL
inline constexpr std::uint32_t kAlreadyExists = 183;         // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t kFileSystemLimitation = 665;  // ERROR_FILE_SYSTEM_LIMITATION
/// The status behind an open of a file that is marked for deletion and
/// still held open; the system reports it as kAccessDenied.
inline constexpr std::uint32_t kStatusDeletePending = 0xC0000056;  // STATUS_DELETE_PENDING
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;   // STATUS_ACCESS_DENIED

inline constexpr std::uint32_t kAttributeDirectory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

/// Whether an entry with these attributes and reparse tag names another
/// place: a reparse point whose tag is a name surrogate, as a symbolic
/// link's, a junction's or WSL's links' are. Any other reparse point (a
/// synced folder's placeholder, a deduplicated file) is the entry itself,
/// which a filter of the system shows. The listing and the open of a folder
/// both ask this, so that what the one lists as a folder the other enters.
bool IsLink(std::uint32_t attributes, std::uint32_t reparseTag);

/// How a system or a file system says that it does not take a call, or an
/// information class or a flag of it, at all: Windows before 10 1607 and
/// Wine (kInvalidParameter), FAT and many network file systems
/// (kNotSupported, kInvalidFunction), exFAT (kFileSystemLimitation).
bool IsNotTaken(std::uint32_t code);

/// Whether a replacing rename, or the look at the output before it, that
/// failed with `code` may succeed a little later: a virus scanner or an
/// indexer holds a fresh file for a moment, and a rename over a file that
/// is open without sharing its deletion is refused as access denied.
bool IsPassingLock(std::uint32_t code);

/// Whether a table's open that failed with `code`, the system's `status`
/// behind it, may succeed a little later: a scanner, a sync client or an
/// editor that saves by rename holds it without sharing (kSharingViolation,
/// kLockViolation), or deleted it while another program still has it open
/// (kAccessDenied from kStatusDeletePending). A table that is simply not
/// readable (kAccessDenied from anything else) is not waited for.
bool IsPassingTableLock(std::uint32_t code, std::uint32_t status);

/// Further tries that Retry makes after the first while a lock may pass,
/// each 20 ms later than the one before: about a second in all.
inline constexpr int kLockRetries = 10;

/// Calls `attempt` (0 on success, else the system's error) until it
/// succeeds, fails for a reason that `passing` does not wait out, or
/// kLockRetries more tries failed; `wait(ms)` between tries. The last error,
/// or 0.
template <class Attempt, class Passing, class Wait>
std::uint32_t Retry(Attempt attempt, Passing passing, Wait wait) {
  for (int tries = 0;; ++tries) {
    const std::uint32_t err = attempt();
    if (err == 0 || !passing(err) || tries == kLockRetries) return err;
    wait(20u * static_cast<unsigned>(tries + 1));
  }
}

/// The one call that makes the output's temporary.
class TempMaker {
 public:
  /// Makes a new temporary beside the target under a name of its own,
  /// never one made before, with the right to set its access list
  /// (WRITE_DAC) when `writeDac`; 0, or the system's error.
  virtual std::uint32_t Make(bool writeDac) = 0;

 protected:
  ~TempMaker() = default;
};

struct Made {
  std::uint32_t err = 0;  ///< 0 when it was made, else the error that stopped it
  bool writeDac = false;  ///< whether it was made with the right to set its access list
};

/// Makes the temporary, with WRITE_DAC when `wantDac` (there is an access
/// list to give it). A share checks every open against its own
/// permissions, and its common "Change" permission holds no WRITE_DAC
/// though it lets the user make files: refused that right, the temporary is
/// made without it. A name that is taken (a leftover met by chance) is
/// passed over, kNameTries names at most.
Made MakeTemporary(TempMaker& maker, bool wantDac);

/// The ways of putting a file in another's place, in the order they are
/// tried: by the file's handle, which stays open, three ways, then by name.
enum class RenameWay {
  kPosix,    ///< FileRenameInfoEx, replacing with POSIX semantics: readers of the old file keep it
  kReplace,  ///< FileRenameInfoEx, replacing
  kClassic,  ///< FileRenameInfo, replacing: every version since Vista
  kByName,   ///< MoveFileEx, write-through, once the handle is closed
};

/// The calls that put the temporary in the target's place.
class Renamer {
 public:
  /// One try of `way`; 0, or the system's error.
  virtual std::uint32_t Rename(RenameWay way) = 0;
  /// Makes ready for kByName, which opens the file itself: false, with `f`
  /// filled, when that fails.
  virtual bool ReadyByName(Failure& f) = 0;
  /// Waits `ms` before the next try.
  virtual void Wait(unsigned ms) = 0;

 protected:
  ~Renamer() = default;
};

/// Puts the temporary in the target's place: by handle with POSIX semantics
/// where the volume has them (`posix`), else, and wherever the volume
/// refuses a way as not taken (IsNotTaken), the next way; each way again
/// while a passing lock stands in its way. False, with `f` filled
/// ("rename", or what ReadyByName said), when a way failed otherwise or
/// none was taken.
bool RenameOver(Renamer& renamer, bool posix, Failure& f);

}  // namespace lexiweave::win
