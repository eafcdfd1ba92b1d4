/*
 * Selects libcurl's native CA option, as the `long` its options take.
 */
#include <curl/curl.h>

#include "transfer/tls_roots.h"

namespace norv {

long curlSslOptions() { return static_cast<long>(CURLSSLOPT_NATIVE_CA); }

}  // namespace norv
