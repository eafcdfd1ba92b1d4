/*
 * Joins the three paths from one root and keeps them in a constant set before main; another file's
 * static initialiser must not read it, as it might run first.
 */
#include "driver/work_areas.h"

#include "common/path.h"
#include "host/process.h"

namespace norv {

WorkAreas workAreasUnder(const Path& tempDir) {
  WorkAreas areas;
  areas.tempRoot = joinPath(tempDir, "norv-updater");
  areas.cacheDir = joinPath(joinPath(areas.tempRoot, "cache"), "chunks");
  areas.stageDir = joinPath(areas.tempRoot, "staging");
  return areas;
}

namespace {
// Fixed at start-up, before main runs.
const WorkAreas startupWorkAreas = workAreasUnder(systemTempDir());
}  // namespace

const WorkAreas& workAreas() { return startupWorkAreas; }

}  // namespace norv
