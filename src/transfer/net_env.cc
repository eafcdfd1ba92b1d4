#include "transfer/net_env.h"

#include "common/environment.h"

namespace norv {

namespace {

// The first of `upper` and `lower` that is set and not empty.
std::string proxyVar(const char* upper, const char* lower) {
  std::string v = getenvOrEmpty(upper);
  if (v.empty()) v = getenvOrEmpty(lower);
  return v;
}

}  // namespace

NetEnv readNetEnv() {
  NetEnv env;
  env.httpsProxy = proxyVar("HTTPS_PROXY", "https_proxy");
  env.httpProxy = proxyVar("HTTP_PROXY", "http_proxy");
  env.noProxy = proxyVar("NO_PROXY", "no_proxy");
  env.certFile = getenvOrEmpty("SSL_CERT_FILE");
  env.certDir = getenvOrEmpty("SSL_CERT_DIR");
  return env;
}

std::string withoutProxyCredentials(std::string text, const NetEnv& env) {
  for (const std::string* proxy : {&env.httpsProxy, &env.httpProxy}) {
    const size_t at = proxy->rfind('@');
    if (at == std::string::npos) continue;
    size_t start = proxy->find("://");
    start = start == std::string::npos ? 0 : start + 3;
    if (at < start) continue;
    const std::string userinfo = proxy->substr(start, at - start + 1);
    for (size_t pos; (pos = text.find(userinfo)) != std::string::npos;) text.erase(pos, userinfo.size());
  }
  return text;
}

}  // namespace norv
