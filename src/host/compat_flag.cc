/*
 * Adds the reduced-colour layer to the registry value named by zGate.exe's full path, keeping
 * layers already there; one function decides what to write and print, the other does it.
 */
#include "host/compat_flag.h"

#include "common/console_out.h"
#include "common/env.h"
#include "common/path.h"
#include "common/unicode.h"
#include "host/process.h"

namespace norv {

CompatDecision decideCompatLayer(const Result<std::string>& read) {
  if (!read.ok()) return {std::string(kReducedColorLayer), "Applied 16BITCOLOR to zGate.exe."};
  const std::string& current = read.value();
  // Substring match: a repeated run finds the layer written earlier and writes nothing.
  if (current.find(kReducedColorLayer) != std::string::npos) {
    return {std::nullopt, "zGate.exe compatibility already includes 16BITCOLOR"};
  }
  if (trimSpace(current).empty()) {
    return {std::string(kReducedColorLayer), "Applied 16BITCOLOR to zGate.exe (append)."};
  }
  return {current + " " + kReducedColorLayer, "Applied 16BITCOLOR to zGate.exe (append)."};
}

void setReducedColorMode16ForZGate() {
  auto cwd = currentDir();
  if (!cwd.ok()) return;
  const Path exe = joinPath(*cwd, "zGate.exe");
  if (!defaultEnv().stat(exe).ok()) return;  // no login executable here: leave the registry alone
  auto valueName = absolutePath(exe);
  if (!valueName.ok()) return;
  auto key = openLayersKey();
  if (!key.ok()) return;
  const CompatDecision decision = decideCompatLayer((*key)->readString(*valueName));
  // A failed write returns before a line that would claim success; with nothing to write, the call
  // is skipped and the line still prints.
  if (decision.write && (*key)->writeString(*valueName, *decision.write)) return;  // silent failure
  printLine({decision.line});
}

}  // namespace norv
