// What the process environment tells the HTTP client: proxies and trusted roots.
#pragma once

#include <string>

namespace norv {

// What the process environment says about proxies and trusted roots, read at the first request.
struct NetEnv {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  std::string certFile;
  std::string certDir;
};

// Reads the variables: HTTPS_PROXY, HTTP_PROXY and NO_PROXY (each also in lower case, the upper
// case first when set and not empty), SSL_CERT_FILE and SSL_CERT_DIR.
NetEnv readNetEnv();

// Removes the userinfo of every proxy URL from `text`, so that credentials never reach a message.
std::string withoutProxyCredentials(std::string text, const NetEnv& env);

}  // namespace norv
