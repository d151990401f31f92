#include "env/win_rules.h"

#include <span>

#include "env/sys.h"

namespace lexiweave::win {

bool IsLink(std::uint32_t attributes, std::uint32_t reparseTag) {
  // IsReparseTagNameSurrogate: the tag's bit 29.
  return (attributes & kAttributeReparsePoint) != 0 && (reparseTag & 0x20000000u) != 0;
}

bool IsNotTaken(std::uint32_t code) {
  return code == kInvalidParameter || code == kNotSupported || code == kInvalidFunction ||
         code == kFileSystemLimitation;
}

bool IsPassingLock(std::uint32_t code) {
  return code == kAccessDenied || code == kSharingViolation || code == kLockViolation;
}

bool IsPassingTableLock(std::uint32_t code, std::uint32_t status) {
  return code == kSharingViolation || code == kLockViolation ||
         (code == kAccessDenied && status == kStatusDeletePending);
}

Made MakeTemporary(TempMaker& maker, bool wantDac) {
  Made made;
  made.writeDac = wantDac;
  for (int names = 0; names < sys::kNameTries;) {
    made.err = maker.Make(made.writeDac);
    if (made.err == 0) return made;
    if (made.err == kAccessDenied && made.writeDac) {
      // Under a name of its own: should the refused create have left a
      // file, nobody holds it, and the next run's sweep takes it.
      made.writeDac = false;
      continue;
    }
    if (made.err != kFileExists && made.err != kAlreadyExists) return made;
    ++names;
  }
  return made;
}

bool RenameOver(Renamer& renamer, bool posix, Failure& f) {
  const auto retry = [&renamer](RenameWay way) {
    return Retry([&] { return renamer.Rename(way); }, IsPassingLock,
                 [&renamer](unsigned ms) { renamer.Wait(ms); });
  };
  constexpr RenameWay kByHandle[] = {RenameWay::kPosix, RenameWay::kReplace, RenameWay::kClassic};
  // Without POSIX semantics FileRenameInfoEx does what FileRenameInfo does.
  for (const RenameWay way : std::span(kByHandle).subspan(posix ? 0 : 2)) {
    const std::uint32_t err = retry(way);
    if (err == 0) return true;
    if (!IsNotTaken(err)) return sys::Fail(f, "rename", err);
  }
  // Nothing here renames by handle.
  if (!renamer.ReadyByName(f)) return false;
  const std::uint32_t err = retry(RenameWay::kByName);
  return err == 0 || sys::Fail(f, "rename", err);
}

}  // namespace lexiweave::win
