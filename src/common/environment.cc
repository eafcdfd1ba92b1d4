/*
 * Reads environment variables as owned strings; unset and empty look the same.
 */
#include "common/environment.h"

#include <cstdlib>

namespace norv {

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace norv
