// The pure pieces of the libcurl client: status phrases, HTTP/2 stream error texts, URL checks.
#include "transfer/http_client_internal.h"

#include <curl/curl.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "common/quote.h"

namespace norv {

// Each return is a string literal, so the view stays valid for the life of the process and needs
// no copy. A code without a case, such as 306 or 599, gives an empty view rather than an error, so
// a caller has to allow for a missing phrase.
std::string_view standardStatusPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// The names that RFC 9113 gives HTTP/2 error codes.
std::string http2ErrorCodeName(unsigned long code) {
  // The position in the array is the error code: 0 is NO_ERROR, 2 is INTERNAL_ERROR, 13 is
  // HTTP_1_1_REQUIRED. Reordering or inserting a name shifts the meaning of each one after it.
  static constexpr const char* kNames[] = {
      "NO_ERROR",
      "PROTOCOL_ERROR",
      "INTERNAL_ERROR",
      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",
      "FRAME_SIZE_ERROR",
      "REFUSED_STREAM",
      "CANCEL",
      "COMPRESSION_ERROR",
      "CONNECT_ERROR",
      "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY",
      "HTTP_1_1_REQUIRED",
  };
  // Codes past the table keep their number in hex, so 99 becomes "unknown error code 0x63". The
  // longest such text is 21 characters plus 16 hex digits and the terminator, which fits the 48
  // bytes.
  if (code < std::size(kNames)) return kNames[code];
  char buf[48];
  std::snprintf(buf, sizeof buf, "unknown error code 0x%lx", code);
  return buf;
}

// The decimal number that follows `key` in `text`, if any.
bool numberAfter(std::string_view text, std::string_view key, unsigned long* out) {
  const size_t pos = text.find(key);
  if (pos == std::string_view::npos) return false;
  size_t i = pos + key.size();
  // A digit must come directly after `key`; a blank or a sign there counts as no number. `*out` is
  // written only on success.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  unsigned long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
  *out = v;
  return true;
}

}  // namespace

std::string http2StreamErrorText(std::string_view curlText) {
  // libcurl: "HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)".
  if (curlText.find("HTTP/2 stream ") == std::string_view::npos) return {};
  unsigned long stream = 0;
  unsigned long code = 0;
  // Both numbers are required: "HTTP/2 stream 3 was reset" has a stream but no "(err ", so the
  // result is empty. The name is then looked up from the number, not taken from libcurl's wording,
  // so the output does not depend on how libcurl spells it.
  if (!numberAfter(curlText, "HTTP/2 stream ", &stream) || !numberAfter(curlText, "(err ", &code)) return {};
  return "stream error: stream ID " + std::to_string(stream) + "; " + http2ErrorCodeName(code) + "; received from peer";
}

Error checkRequestURL(const std::string& url, bool* https) {
  // The bytes are read as unsigned because, where char is signed, a UTF-8 byte of 0x80 or above
  // would be negative and be refused as a control character.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Error::make("parse " + quoteString(url) + ": invalid control character in URL");
    }
  }
  CURLU* h = curl_url();
  if (h == nullptr) return Error::make("parse " + quoteString(url) + ": out of memory");
  // The flag lets a scheme that libcurl cannot transfer still parse, so this check judges only the
  // form of the URL. No default scheme is asked for, so "h.test/a" fails here.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    // The reason is a constant string of libcurl, not part of the handle, so it can be used after
    // the cleanup above. `*https` is left unwritten on this and the earlier failures.
    return Error::make("parse " + quoteString(url) + ": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  *https = false;
  if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
    *https = std::string_view(scheme) == "https";
    // The scheme is a copy that libcurl allocated, apart from the handle, so it needs its own
    // curl_free once compared.
    curl_free(scheme);
  }
  curl_url_cleanup(h);
  return {};
}

}  // namespace norv
