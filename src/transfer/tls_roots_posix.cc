#include "transfer/tls_roots.h"

namespace norv {

long curlSslOptions() { return 0; }

}  // namespace norv
