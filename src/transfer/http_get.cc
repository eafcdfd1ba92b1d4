// The whole-body GET and the error for answers other than 200.
#include <string>

#include "transfer/http_client.h"

namespace norv {

Error statusError(std::string_view url, std::string_view statusText) {
  std::string message = "GET ";
  message += url;
  message += ": ";
  message += statusText;
  return Error::make(std::move(message));
}

namespace {

class WholeBody final : public ResponseHandler {
 public:
  explicit WholeBody(const std::string& url) : url_(url) {}

  Error onHead(int status, const std::string& statusText) override {
    // Any other answer fails without its body being read.
    if (status != 200) return statusError(url_, statusText);
    return {};
  }
  Error onBody(std::string_view bytes) override {
    body_.append(bytes);
    return {};
  }
  std::string& body() { return body_; }

 private:
  const std::string& url_;
  std::string body_;
};

}  // namespace

Result<std::string> httpGetBytes(HttpClient& client, const std::string& url) {
  WholeBody sink(url);
  if (Error err = client.get(url, sink)) return err;
  return std::move(sink.body());
}

}  // namespace norv
