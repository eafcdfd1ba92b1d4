// The message box on Windows, MessageBoxW looked up in user32 when it is shown.
#include <windows.h>

#include <optional>
#include <string>

#include "common/wide_win.h"
#include "host/message_box.h"
#include "host/system_library_win.h"

namespace norv {

void messageBox(std::string_view title, std::string_view text, uint32_t flags) {
  auto* show = lookup<decltype(::MessageBoxW)>(L"user32.dll", "MessageBoxW");
  if (show == nullptr) return;
  // A text with a NUL byte cannot be passed whole; it is passed as absent instead, which shows
  // no text (or the default title).
  const std::optional<std::wstring> wtitle = widenForApi(title);
  const std::optional<std::wstring> wtext = widenForApi(text);
  show(nullptr, wtext ? wtext->c_str() : nullptr, wtitle ? wtitle->c_str() : nullptr, flags);
}

}  // namespace norv
