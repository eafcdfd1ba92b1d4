// The one HTTPS client of the process and the whole-body GET.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace norv {

// The head of the final answer of a request (after redirects).
struct ResponseHead {
  int status = 0;
  // The code, a blank and the reason phrase ("404 Not Found"; over HTTP/2 the standard phrase
  // of the code). The phrase is the server's text, unchecked.
  std::string statusText;
  // The length of the decoded body that the head announces: its Content-Length when the body
  // has no content coding; nullopt when the length is not known in advance.
  std::optional<uint64_t> contentLength;
};

// Receives one answer. Both callbacks run on the thread that called HttpClient::get().
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The final answer's head has arrived. Returning an error ends the request; get() then
  // returns that error unchanged and no body is read.
  virtual Error onHead(const ResponseHead& head) = 0;
  // A piece of the decoded body. Returning an error ends the request at once with that error.
  virtual Error onBody(std::string_view bytes) = 0;
};

// Safe for concurrent use from any number of threads; requests from several threads to one
// server share its connections (over HTTP/2, one multiplexed connection).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends a GET for `url` with no headers of its own and streams the answer to `handler`.
  // Failures:
  // - no answer (bad URL, connection, TLS, too many redirects, time-out before the head):
  //   `Get "<url>": <cause>` (a bad URL: `parse "<url>": <cause>`); time-outs are kTimeout and end
  //   in " (Client.Timeout exceeded while awaiting headers)";
  // - the body breaks off after the head: the read error, without the "Get" part; a time-out ends
  //   in " (Client.Timeout or context cancellation while reading body)" and is kTimeout;
  // - an HTTP/2 stream reset: "stream error: stream ID <n>; <CODE>; received from peer";
  // - a redirect from https to another scheme: `Get "<url>": redirect to "<target>" refused: only
  //   https is followed`;
  // - a body longer than `maxBodyBytes` after decoding, or a 200 head that announces one (refused
  //   before its body is read): bodyLimitError(url, maxBodyBytes), of kind kTooLarge. The request
  //   ends at once, so a server cannot make it grow without end (a body that never ends, a small
  //   gzip body that decodes to a huge one);
  // - an error returned by `handler`, unchanged.
  // The head of every final answer reaches `handler` before any limit is applied to its body, so
  // that a handler that refuses the status (say, "GET <url>: 404 Not Found") gives the error that
  // the caller sees, however long the error page.
  virtual Error get(const std::string& url, ResponseHandler& handler, uint64_t maxBodyBytes) = 0;
};

// `Get "<url>": body longer than <limit>`, the limit as "4 MiB" or "12345 bytes".
Error bodyLimitError(std::string_view url, uint64_t maxBodyBytes);

// Settings of a client made by newCurlHttpClient(). The shared client uses the build settings.
struct HttpOptions {
  // Bounds one whole request: connecting, TLS, every redirect, the head and the whole body.
  std::chrono::milliseconds timeout{240000};
  // Most decoded body bytes held for one request before the transfer is paused until the
  // caller's thread has taken them.
  size_t bodyBufferBytes = size_t{512} * 1024;
};

// A new libcurl client with `options`: HTTP/2 and HTTP/1.1 offered by ALPN (HTTP/2 requests of
// all threads multiplexed on one connection per server), TLS 1.2 or later with the peer verified
// against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR when set), gzip decoded, redirects
// followed (the tenth redirect answer fails with "stopped after 10 redirects"), no cookies, and
// the proxy from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (or their lower-case forms) read at the
// first request. It runs one I/O thread of its own; destroy it only while no request runs.
std::unique_ptr<HttpClient> newCurlHttpClient(const HttpOptions& options);

// The shared client, built on first use under a one-time guard with `options` (later calls get
// the same client, whatever they pass); never destroyed. Safe from any thread.
HttpClient& httpClient(const HttpOptions& options = {});

// Replaces the shared client for tests; pass nullptr to go back to the real one. Not thread-safe:
// call it only while no request is running.
void setHttpClientForTesting(HttpClient* client);

// GET of `url` with the whole body as result. Any status but 200 fails with
// "GET <url>: <status text>" and leaves the body unread. A body longer than `maxBytes` (after
// decoding) ends the request with bodyLimitError; nothing of it is kept.
Result<std::string> httpGetBytes(HttpClient& client, const std::string& url, uint64_t maxBytes);

// "GET <url>: <statusText>", the error for an answer other than 200.
Error statusError(std::string_view url, std::string_view statusText);

}  // namespace norv
