// Proxies as the environment names them, seen through the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "transfer/http_client.h"
#include "transfer/local_http_server_test.h"

namespace norv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

const char* const kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                  "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

TEST(HttpClient, PlainHttpGoesThroughTheProxyFromTheEnvironment) {
  // The proxy: a server that answers every absolute-form request itself.
  LocalServer proxy([](int fd, const std::string&) {
    LocalServer::send(fd, answer("200 OK", "via proxy"));
    return true;
  });
  int closedPort;
  {
    LocalServer closed([](int, const std::string&) { return false; });
    closedPort = closed.port();
  }
  const std::string proxyURL = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  const std::string deadProxy = "http://user:secret@127.0.0.1:" + std::to_string(closedPort);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  };
  const Case cases[] = {
      {"upper case", {{"HTTP_PROXY", proxyURL}}, true},
      {"lower case when upper is empty", {{"HTTP_PROXY", ""}, {"http_proxy", proxyURL}}, true},
      {"upper case wins", {{"HTTP_PROXY", proxyURL}, {"http_proxy", deadProxy}}, true},
      {"https proxy is not for http", {{"HTTPS_PROXY", deadProxy}}, false},
  };
  Routes origin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* v : kProxyVars) env.set(v, nullptr);
    for (const auto& [k, v] : c.env) env.set(k, v.c_str());
    auto http = client();  // reads the environment at its first request
    auto body = httpGetBytes(*http, origin.server.url("/hello"), kAnySize);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, c.viaProxy ? "via proxy" : "hello");
  }
  const auto heads = proxy.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_THAT(heads[0], StartsWith("GET " + origin.server.url("/hello") + " HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
}

TEST(HttpClient, NoProxyHostsAreReachedDirectlyAndCredentialsNeverShow) {
  int closedPort;
  {
    LocalServer closed([](int, const std::string&) { return false; });
    closedPort = closed.port();
  }
  const std::string deadProxy = "http://user:secret@127.0.0.1:" + std::to_string(closedPort);
  Routes origin;
  {
    ScopedEnv env;
    for (const char* v : kProxyVars) env.set(v, nullptr);
    env.set("HTTP_PROXY", deadProxy.c_str());
    env.set("no_proxy", "127.0.0.1");
    auto http = client();
    auto body = httpGetBytes(*http, origin.server.url("/hello"), kAnySize);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, "hello");
  }
  {
    ScopedEnv env;
    for (const char* v : kProxyVars) env.set(v, nullptr);
    env.set("HTTP_PROXY", deadProxy.c_str());
    auto http = client();
    auto body = httpGetBytes(*http, origin.server.url("/hello"), kAnySize);
    ASSERT_FALSE(body.ok());
    EXPECT_THAT(body.error().message(), StartsWith("Get \"" + origin.server.url("/hello") + "\": "));
    EXPECT_THAT(body.error().message(), Not(HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace norv
