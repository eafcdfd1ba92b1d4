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

}  // namespace norv
