// The updater's folders under the system's temporary folder.
#pragma once

#include "common/env.h"

namespace norv {

struct WorkAreas {
  Path tempRoot;  // <temp>/norv-updater
  Path cacheDir;  // <tempRoot>/cache/chunks
  Path stageDir;  // <tempRoot>/staging
};

// The work areas below `tempDir`.
WorkAreas workAreasUnder(const Path& tempDir);

// The process's work areas, computed from the system's temporary folder when the program
// starts; nothing is created then.
const WorkAreas& workAreas();

}  // namespace norv
