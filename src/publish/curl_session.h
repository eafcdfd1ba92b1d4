// Plain HTTP(S) requests of the publisher over libcurl: one easy handle per session, so that its
// connection is kept from one request to the next.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/memory.h"

namespace norv::publish {

// How a request is signed with AWS Signature V4 (libcurl's CURLOPT_AWS_SIGV4).
struct AwsSigning {
  std::string provider;  // "aws:amz:<region>:s3"
  std::string user;      // "<access key>:<secret key>"; never shown anywhere
};

struct HttpRequest {
  std::string method = "GET";        // GET, HEAD or PUT
  std::string url;                   // the target, already percent-encoded
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;             // what a PUT sends, always with its Content-Length
  const AwsSigning* signing = nullptr;
};

struct HttpAnswer {
  long status = 0;
  std::string body;                            // HEAD: empty
  std::map<std::string, std::string> headers;  // names lower-cased, of the final answer
};

class CurlSession {
 public:
  CurlSession();
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Sends `request` and returns the answer, whatever its status. Fails only when no answer came
  // (or its body would pass `maxBody` bytes): "<METHOD> <url>: <cause>". Trusts the system's
  // certificate roots, or SSL_CERT_FILE / SSL_CERT_DIR when they are set; follows no redirect.
  Result<HttpAnswer> perform(const HttpRequest& request, uint64_t maxBody = uint64_t{64} << 20);

 private:
  FreedBy<CURL, curl_easy_cleanup> easy_;
};

// `text` with every byte percent-encoded but the unreserved characters (RFC 3986) and, when
// `keepSlash`, '/'.
std::string percentEncode(std::string_view text, bool keepSlash);

}  // namespace norv::publish
