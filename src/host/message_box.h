// Modal message boxes.
#pragma once

#include <cstdint>
#include <string_view>

namespace norv {

inline constexpr uint32_t kMessageBoxPlain = 0;     // OK button, no icon
inline constexpr uint32_t kMessageBoxError = 0x10;  // OK button, error icon

// Shows a modal box with `title`, `text` (both UTF-8) and style `flags`, and returns when the user
// has closed it. Returns at once where nothing can be shown (no display, or a host without boxes).
// Main thread only.
void messageBox(std::string_view title, std::string_view text, uint32_t flags);

}  // namespace norv
