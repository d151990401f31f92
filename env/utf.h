// UTF-8 <-> UTF-16 at the Windows boundary, and text made safe to show on a
// line of its own. Pure, so it is tested on every host.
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

/// Appends `text` with every control character spelt out, so that it stays
/// on its line and cannot drive a terminal: \n, \r and \t by name, any
/// other C0 byte and DEL as \xNN, a C1 control (U+0080 to U+009F) as its
/// two bytes \xc2\xNN, and every byte that belongs to no valid UTF-8
/// sequence as \xNN, since a terminal may take a lone byte 80 to 9F for a
/// C1 control. The line and paragraph separators (U+2028, U+2029) and the
/// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
/// to U+2069) are spelt out as their bytes too. Everything else, backslashes
/// included, stays as it is.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace lexiweave
