#include "transfer/curl_transfer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/memory.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "transfer/http_client_internal.h"
#include "transfer/tls_roots.h"

namespace norv {

namespace {

constexpr long kMaxRedirects = 9;  // the tenth redirect answer ends the request
constexpr const char* kTooManyRedirects = "stopped after 10 redirects";
constexpr const char* kAwaitingHeadersTimeout = " (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kReadingBodyTimeout = " (Client.Timeout or context cancellation while reading body)";

// libcurl's receive buffer, which also bounds the pieces it hands to onBodyBytes: a quarter of the
// body buffer, so that several pieces fill it, from libcurl's 16 KiB default up to half of
// kOwnMappingBytes (64 KiB). libcurl allocates it (one byte more) with each transfer and frees it
// with the handle; below that size it comes from the heap, where a larger one would be a fresh
// mapping for every chunk, zeroed by the kernel page by page and unmapped again (5 % of a
// download's CPU). A larger buffer would gain nothing: TLS hands over at most one 16 KiB record
// per read.
long receiveBufferBytes(size_t bodyLimit) {
  return static_cast<long>(std::clamp<size_t>(bodyLimit / 4, CURL_MAX_WRITE_SIZE, kOwnMappingBytes / 2));
}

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

Error configureTransfer(Transfer& t, const std::string& url, bool https, const NetEnv& env,
                        std::chrono::milliseconds timeout) {
  CURL* e = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  set(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  // A redirect from https to anything else is refused in onHeaderLine with its own message;
  // curl must not follow one either way.
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (const long sslOptions = curlSslOptions()) set(curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, sslOptions));
  if (!env.certFile.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, env.certFile.c_str()));
  if (!env.certDir.empty()) set(curl_easy_setopt(e, CURLOPT_CAPATH, env.certDir.c_str()));
  const long timeoutMs = static_cast<long>(timeout.count());
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs));
  // An empty proxy also keeps curl from reading the environment on its own.
  const std::string& proxy = https ? env.httpsProxy : env.httpProxy;
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, env.noProxy.c_str()));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBufferBytes(t.bufferLimit)));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyBytes));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
  if (rc != CURLE_OK) {
    return Error::make("Get " + quoteString(url) + ": " + curl_easy_strerror(rc));
  }
  return {};
}

Error transferFailure(const std::string& url, const Transfer& t, const NetEnv& env) {
  const bool timeout = t.result == CURLE_OPERATION_TIMEDOUT;
  std::string cause = t.errorText.empty() ? std::string(curl_easy_strerror(t.result)) : t.errorText;
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  if (t.overLimit) return bodyLimitError(url, t.maxBodyBytes);
  if (!t.refusedRedirect.empty()) {
    cause = "redirect to " + quoteString(t.refusedRedirect) + " refused: only https is followed";
  } else if (t.result == CURLE_TOO_MANY_REDIRECTS) {
    cause = kTooManyRedirects;
  } else if (std::string stream = http2StreamErrorText(cause); !stream.empty()) {
    cause = std::move(stream);
  }
  cause = withoutProxyCredentials(std::move(cause), env);
  const ErrorKind kind = timeout ? ErrorKind::kTimeout : ErrorKind::kOther;
  if (t.headReady) {
    // The head arrived: the body read failed. That error stands alone.
    if (timeout) cause += kReadingBodyTimeout;
    return Error::make(std::move(cause), kind);
  }
  if (timeout) cause += kAwaitingHeadersTimeout;
  Error inner = Error::make(cause, kind);
  return Error::withCause("Get " + quoteString(url) + ": " + cause, std::move(inner), kind);
}

}  // namespace norv
