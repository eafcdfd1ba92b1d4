#include "transfer/curl_transfer.h"

#include <string_view>
#include <utility>

#include "common/unicode.h"
#include "transfer/http_client_internal.h"

namespace norv {

namespace {

// Redirects that are followed; the final answer is the one at the end of the chain.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void publishHead(Transfer& t, ResponseHead head) {
  std::lock_guard lock(t.mu);
  if (t.headReady) return;
  t.headReady = true;
  t.head = std::move(head);
  t.cv.notify_all();
}

// The decimal value of a Content-Length header, or nullopt when it is not one plain number.
std::optional<uint64_t> parseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The URL that `location` leads to from the answer of `from`, or empty when it cannot be made.
std::string resolveLocation(const char* from, const std::string& location) {
  CURLU* h = curl_url();
  if (h == nullptr) return {};
  std::string out;
  if (curl_url_set(h, CURLUPART_URL, from, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* url = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &url, 0) == CURLUE_OK && url != nullptr) {
      out = url;
      curl_free(url);
    }
  }
  curl_url_cleanup(h);
  return out;
}

// An answer that came over https may only send the request on to another https URL: the index
// is not signed, so a plain request on the way would let anyone on the network path answer it.
bool downgrades(const char* from, const std::string& to) {
  return startsWithNoCase(from, "https:") && !startsWithNoCase(to, "https:");
}

// A status line ("HTTP/1.1 404 Not Found", "HTTP/2 200") starts the head of one answer.
void startAnswer(Transfer& t, std::string_view line) {
  const size_t sp = line.find(' ');
  const std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0;
  for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    code = code * 10 + (rest[i] - '0');
  }
  t.http2 = proto.substr(0, 6) != "HTTP/1" && proto != "HTTP/0.9";
  t.status = code;
  t.statusRest.assign(rest);
  t.location.clear();
  t.contentLength.reset();
  t.encoded = false;
  t.awaitingStatus = false;
}

// One header field of the answer's head; the few that the client acts on are kept.
void readHeaderField(Transfer& t, std::string_view line) {
  if (startsWithNoCase(line, "location:")) {
    t.location.assign(trimSpace(line.substr(9)));
  } else if (startsWithNoCase(line, "content-length:")) {
    t.contentLength = parseLength(trimSpace(line.substr(15)));
  } else if (startsWithNoCase(line, "content-encoding:")) {
    const std::string_view coding = trimSpace(line.substr(17));
    t.encoded = !coding.empty() && !(coding.size() == 8 && startsWithNoCase(coding, "identity"));
  }
}

// A redirect that curl is about to follow: false (and the request ends) when it leaves https.
bool mayFollow(Transfer& t) {
  char* from = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &from);
  if (from == nullptr) return true;
  const std::string to = resolveLocation(from, t.location);
  if (!downgrades(from, to)) return true;
  t.refusedRedirect = to.empty() ? t.location : to;
  return false;
}

// The blank line that ends one answer's head; false ends the request.
bool endHead(Transfer& t) {
  t.awaitingStatus = true;
  if (t.status < 200) return true;  // an interim answer
  const bool hasLocation = !t.location.empty();
  if (hasLocation && isFollowedRedirect(t.status)) return mayFollow(t);  // curl goes on to the next URL
  t.finalSeen = true;
  ResponseHead head;
  head.status = t.status;
  head.statusText =
      t.http2 ? std::to_string(t.status) + " " + std::string(standardStatusPhrase(t.status)) : t.statusRest;
  if (!t.encoded) head.contentLength = t.contentLength;
  // Only an answer whose body is wanted is refused for its length; any other status goes to the
  // caller, whose error names it.
  if (t.status == 200 && head.contentLength && *head.contentLength > t.maxBodyBytes) {
    t.overLimit = true;  // refused before any of its body is read
    return false;
  }
  publishHead(t, std::move(head));
  if (hasLocation && t.status >= 300 && t.status < 400) {
    // curl would follow any 3xx with a location; these are final answers here.
    t.stoppedAfterHead = true;
    return false;
  }
  return true;
}

}  // namespace

size_t onHeaderLine(char* data, size_t size, size_t count, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const size_t len = size * count;
  if (t.finalSeen) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t.awaitingStatus) {
    if (line.starts_with("HTTP/")) startAnswer(t, line);
    return len;
  }
  if (!line.empty()) {
    readHeaderField(t, line);
    return len;
  }
  return endHead(t) ? len : 0;  // 0 ends the transfer
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const size_t len = size * count;
  if (!t.finalSeen) {
    // A body without a head we recognised; take curl's view of the status.
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    t.finalSeen = true;
    ResponseHead head;
    head.status = static_cast<int>(code);
    head.statusText = std::to_string(code) + " " + std::string(standardStatusPhrase(head.status));
    publishHead(t, std::move(head));
  }
  t.gotBody = true;
  if (t.received + len > t.maxBodyBytes) {
    t.overLimit = true;  // ends the transfer here, before curl decodes any further
    return 0;
  }
  std::lock_guard lock(t.mu);
  // A paused transfer keeps what curl has decoded but not delivered, and copies the rest again
  // at every pause: a highly compressed answer would be copied over and over. Encoded answers
  // therefore are not paused; the limit above bounds what they can add.
  if (!t.encoded && !t.body.empty() && t.body.size() + len > t.bufferLimit) {
    t.paused = true;
    t.cv.notify_all();
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes over again on resuming
  }
  t.received += len;
  const bool below = t.body.size() < t.wakeBytes;
  if (t.body.empty()) t.waitingSince = std::chrono::steady_clock::now();
  t.body.append(data, len);
  if (below && t.body.size() >= t.wakeBytes) t.cv.notify_all();
  return len;
}

}  // namespace norv
