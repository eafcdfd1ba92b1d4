// Where the HTTP client finds the certificate roots it trusts, per host.
#pragma once

namespace norv {

// The CURLOPT_SSL_OPTIONS bits for this host: on Windows the system's root store
// (CURLSSLOPT_NATIVE_CA); elsewhere none, so that OpenSSL's default verify paths apply (and with
// them SSL_CERT_FILE and SSL_CERT_DIR).
long curlSslOptions();

}  // namespace norv
