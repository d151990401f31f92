// UTF-8 <-> UTF-16 at the Windows boundary. Pure, so it is tested on every host.
#pragma once

#include <string>
#include <string_view>

namespace lexiweave {

/// UTF-16 to UTF-8 without loss: an unpaired surrogate becomes its own
/// three-byte sequence (as WTF-8 does), so a file name the system hands us
/// still names the same file when it goes back through Utf8ToUtf16.
std::string Utf16ToUtf8(std::u16string_view in);

/// UTF-8 to UTF-16 for names handed to the system. Encoded surrogates
/// (from Utf16ToUtf8) come back as the code unit they stood for; every
/// byte that is no part of a valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view in);

/// UTF-8 to UTF-16 for the eye: strict UTF-8, so encoded surrogates are
/// invalid too and each byte of them shows as U+FFFD.
std::u16string Utf8ToUtf16ForDisplay(std::string_view in);

}  // namespace lexiweave
