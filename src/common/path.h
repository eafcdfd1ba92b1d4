// Joining paths and turning manifest paths into host paths.
#pragma once

#include <string>
#include <string_view>

namespace norv {

// The host's preferred separator: '\\' on Windows, '/' elsewhere.
char pathSeparator();

// True for a character that separates path elements on this host. On Windows both '/' and '\\';
// on POSIX hosts also both, since manifest paths may use either and a game file name never holds
// a backslash.
bool isPathSeparator(char c);

// Turns a manifest path (with '/' or '\\' separators) into the host's form.
std::string toHostPath(std::string_view manifestPath);

// `base` joined with `rest` by one separator; an empty `base` gives `rest`.
std::string joinPath(std::string_view base, std::string_view rest);

// The folder part of `path` (everything before its last separator); "." when it has none.
std::string parentPath(std::string_view path);

// The last element of `path` (everything after its last separator); empty when it ends in one.
std::string_view fileName(std::string_view path);

}  // namespace norv
