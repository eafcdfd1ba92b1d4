// The norv-publish command line: keygen, release and verify.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace norv::publish {

// Runs norv-publish with `args` (the words after the program name). Results and the summary go
// to `out`, errors to `err` as one line "norv-publish: <message>"; bad arguments print the usage
// to `err`. The progress bar is drawn on `out` only when `terminal` is true. Returns the exit
// status: 0 on success, 1 on failure (or when verify finds problems), 2 for bad arguments.
int publishMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal);

// The usage text, several lines each ending in a line feed.
std::string usageText();

}  // namespace norv::publish
