// Quoting texts for messages.
#pragma once

#include <string>
#include <string_view>

namespace norv {

// `text` in double quotes with backslash escapes, the form messages use for URLs and paths:
// '"' and '\' are escaped; \a \b \f \n \r \t \v stand for their control characters; other
// control and non-printable code points become \xHH (below U+0080), \uHHHH or \UHHHHHHHH; each
// byte that is not part of valid UTF-8 becomes \xHH; printable code points (see isPrint) are
// kept as they are. Hex digits are lower case. Pure; any thread.
std::string quoteString(std::string_view text);

// `text` as it may be shown on a console or written to the crash log when it may hold what a
// server sent: every C0 control character, DEL, the C1 controls (U+0080..U+009F) and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) become escapes
// ("\x1b", "\u202e"), and so does each byte that is not part of valid UTF-8; everything else,
// backslashes and all non-ASCII letters included, stays as it is. Escaping twice changes nothing
// more. Pure; any thread.
std::string escapeControls(std::string_view text);

}  // namespace norv
