// The "16BITCOLOR" compatibility layer for the game's login executable, zGate.exe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace norv {

inline constexpr char kReducedColorLayer[] = "16BITCOLOR";

// What to do after reading the executable's entry in the compatibility-layers key.
struct CompatDecision {
  std::optional<std::string> write;  // the value to write, or nothing to write
  std::string line;                  // printed after a successful write, or always when nothing is written
};

// The decision for the outcome of the read: `read` holds the text read, or an error when the
// value is missing, not a string or unreadable.
CompatDecision decideCompatLayer(const Result<std::string>& read);

// The current user's compatibility-layers key, opened for query and set:
// Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers below HKEY_CURRENT_USER.
// The destructor closes it.
class LayersKey {
 public:
  virtual ~LayersKey() = default;
  // The string value `name` (REG_SZ or REG_EXPAND_SZ, up to its first NUL); an error otherwise.
  virtual Result<std::string> readString(const std::string& name) = 0;
  // Creates or replaces `name` as REG_SZ holding `value`.
  virtual Error writeString(const std::string& name, const std::string& value) = 0;
};

// Creates or opens the key. On hosts without a registry this always fails.
Result<std::unique_ptr<LayersKey>> openLayersKey();

// Adds "16BITCOLOR" to zGate.exe's entry when zGate.exe lies in the working folder; prints at
// most one line; every failure is silent.
void setReducedColorMode16ForZGate();

}  // namespace norv
