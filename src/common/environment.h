// The process environment.
#pragma once

#include <string>

namespace norv {

// The value of the environment variable `name`, or empty when it is not set.
std::string getenvOrEmpty(const char* name);

}  // namespace norv
