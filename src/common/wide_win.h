// Windows only: UTF-8 <-> UTF-16 conversion and the path form handed to the wide file APIs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"

namespace norv {

// `utf8` as UTF-16. Code points above U+FFFF become surrogate pairs; every byte that does not
// start a valid UTF-8 sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// `utf8` as a NUL-terminated UTF-16 text for an API that takes a C string, or nothing when
// `utf8` holds a NUL byte (it cannot be passed whole).
std::optional<std::wstring> widenForApi(std::string_view utf8);

// `utf16` as UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// `path` in the form the wide file APIs take without the 260-character limit: made absolute
// against the working folder, '/' turned into '\\', "." and ".." resolved, and prefixed with
// "\\?\" (or "\\?\UNC\" for a share). A path that cannot be made absolute is returned converted
// but otherwise unchanged.
std::wstring apiPath(const Path& path);

// `path` without a "\\?\" or "\\?\UNC\" prefix, for paths shown to people.
std::wstring withoutLongPrefix(std::wstring path);

}  // namespace norv
