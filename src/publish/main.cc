// norv-publish: makes signing keys, publishes releases and checks release folders.
#include <unistd.h>

#include <iostream>

#include "common/memory.h"
#include "publish/cli.h"

int main(int argc, char** argv) {
  norv::keepLargeBlocksReturnable();
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return norv::publish::publishMain(args, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
}
