/*
 * Carries out one HTTP request at a time over libcurl and gathers the answer in memory. `perform`
 * configures the session's handle afresh, and while the transfer runs libcurl calls onHeader and
 * onBody, which fill an answer on perform's stack. The handle outlives the request to keep its
 * connections, so two threads must not use one session at once.
 */
#include "publish/curl_session.h"

#include <cstdlib>
#include <mutex>

#include "common/environment.h"
#include "common/memory.h"
#include "common/unicode.h"

namespace norv::publish {

namespace {

// `overLimit` lets perform tell a body cut off at the limit from a transfer that failed by itself.
struct Sink {
  HttpAnswer* answer;
  uint64_t maxBody;
  bool overLimit = false;
};

// Returning fewer bytes than offered makes libcurl abort the transfer. With a limit of 10 and 8
// bytes held, a piece of 2 still fits, but a piece of 4 is dropped whole.
size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto& sink = *static_cast<Sink*>(userp);
  const size_t n = size * count;
  if (sink.answer->body.size() + n > sink.maxBody) {
    sink.overLimit = true;
    return 0;
  }
  sink.answer->body.append(data, n);
  return n;
}

// Called once per header line. The blank line that ends the head has no colon and is skipped; when
// a name repeats, the last value wins.
size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto& answer = *static_cast<HttpAnswer*>(userp);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    answer.headers.clear();  // a new answer's head (after a 100 Continue)
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  answer.headers[name] = std::string(trimSpace(line.substr(colon + 1)));
  return n;
}

}  // namespace

std::string percentEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 cannot give a negative index: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

CurlSession::CurlSession() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  easy_.reset(curl_easy_init());
}

CurlSession::~CurlSession() = default;

Result<HttpAnswer> CurlSession::perform(const HttpRequest& request, uint64_t maxBody) {
  const std::string what = request.method + " " + request.url;
  CURL* e = easy_.get();
  if (e == nullptr) return Error::make(what + ": cannot create a transfer");
  // Drops the options of the previous request, such as NOBODY after a HEAD, but keeps open
  // connections.
  curl_easy_reset(e);
  HttpAnswer answer;
  Sink sink{&answer, maxBody};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  FreedBy<curl_slist, curl_slist_free_all> headers;
  // curl_slist_append returns the list's head, so ownership is released first; otherwise reset
  // would free the very list it is given.
  for (const std::string& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends; a slow but moving one may take as long as it needs.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  if (const std::string file = getenvOrEmpty("SSL_CERT_FILE"); !file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file.c_str());
  }
  if (const std::string dir = getenvOrEmpty("SSL_CERT_DIR"); !dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, dir.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer);
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // POSTFIELDS makes the request a POST, and this puts the real method in its place. libcurl
    // does not copy the body, so the caller's bytes must last until the transfer ends.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The body is signed (its SHA-256 is part of the signature) and sent with its length.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // The view may hold NUL bytes and need not end in one, so the length is given.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.signing != nullptr) {
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, request.signing->provider.c_str());
    curl_easy_setopt(e, CURLOPT_USERPWD, request.signing->user.c_str());
  }
  const CURLcode rc = curl_easy_perform(e);
  // Nothing of the credentials stays in the handle beyond the request.
  curl_easy_setopt(e, CURLOPT_USERPWD, nullptr);
  // Comes before the check of `rc`, because an abort from onBody also shows there, as a mere write
  // error.
  if (sink.overLimit) return Error::make(what + ": answer longer than " + std::to_string(maxBody) + " bytes");
  if (rc != CURLE_OK) {
    std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    // Both the connect limit and the stall limit set above end in this code.
    return Error::make(what + ": " + cause, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace norv::publish
