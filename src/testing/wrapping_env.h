// An Env whose files come wrapped, so that a test can watch what is done with them.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/env.h"

namespace norv::testkit {

// Forwards to a real Env and hands out every file that it opens through `wrap` (typically into a
// FileWrapper of the test's own that counts or logs its calls).
class WrappingEnv : public EnvWrapper {
 public:
  using Wrap = std::function<std::unique_ptr<File>(std::unique_ptr<File> opened)>;
  WrappingEnv(Env& target, Wrap wrap) : EnvWrapper(target), wrap_(std::move(wrap)) {}

  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    auto file = EnvWrapper::open(path, mode);
    if (!file.ok()) return file.error();
    return wrap_(std::move(*file));
  }

 private:
  Wrap wrap_;
};

}  // namespace norv::testkit
