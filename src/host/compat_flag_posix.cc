// POSIX hosts have no registry: the compatibility step ends silently where it would open the key.
#include "host/compat_flag.h"

namespace norv {

Result<std::unique_ptr<LayersKey>> openLayersKey() {
  return Error::make("open compatibility layers key: no registry on this host");
}

}  // namespace norv
