// POSIX hosts show no message boxes: the call returns at once.
#include "host/message_box.h"

namespace norv {

void messageBox(std::string_view, std::string_view, uint32_t) {}

}  // namespace norv
