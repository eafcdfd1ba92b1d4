// The whole-body GET and the error for answers other than 200.
#include <algorithm>
#include <string>

#include "common/quote.h"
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

constexpr uint64_t kMiB = uint64_t{1} << 20;
// What a body may reserve before its bytes arrive: the length that a head announces is the
// server's word, not a reason to allocate.
constexpr uint64_t kFirstReservation = uint64_t{64} << 10;
// Once this share of an announced length has arrived, the rest is reserved at once: the last
// doublings of a large body would otherwise hold its old and new buffers together (1.5 times
// the body, and up to twice its length in capacity), where this holds 1.125 times at most.
constexpr uint64_t kBelieveAnnouncedAfter = 8;
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string describeSize(uint64_t bytes) {
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

class WholeBody final : public ResponseHandler {
 public:
  explicit WholeBody(const std::string& url) : url_(url) {}

  Error onHead(const ResponseHead& head) override {
    // Any other answer fails without its body being read.
    if (head.status != 200) return statusError(url_, head.statusText);
    // The body grows with the bytes that arrive: an announced length is reserved only in part
    // now, and whole once an eighth of it has come (onBody).
    if (head.contentLength) {
      announced_ = *head.contentLength;
      body_.reserve(std::min(announced_, kFirstReservation));
    }
    return {};
  }
  Error onBody(std::string_view bytes) override {
    const uint64_t needed = body_.size() + bytes.size();
    if (needed > body_.capacity()) {
      uint64_t grown = std::max<uint64_t>(needed, 2 * uint64_t{body_.capacity()});
      if (announced_ >= needed && needed * kBelieveAnnouncedAfter >= announced_) grown = announced_;
      body_.reserve(grown);
    }
    body_.append(bytes);
    return {};
  }
  std::string& body() { return body_; }

 private:
  const std::string& url_;
  uint64_t announced_ = 0;
  std::string body_;
};

}  // namespace

Error bodyLimitError(std::string_view url, uint64_t maxBodyBytes) {
  return Error::make("Get " + quoteString(url) + ": body longer than " + describeSize(maxBodyBytes),
                     ErrorKind::kTooLarge);
}

Result<std::string> httpGetBytes(HttpClient& client, const std::string& url, uint64_t maxBytes) {
  WholeBody sink(url);
  if (Error err = client.get(url, sink, maxBytes)) return err;
  return std::move(sink.body());
}

}  // namespace norv
