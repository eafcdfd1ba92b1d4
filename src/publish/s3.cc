#include "publish/s3.h"

#include <cstdlib>
#include <vector>

#include "common/environment.h"
#include "common/sha256.h"

namespace norv::publish {

namespace {

// The text of the first <tag>...</tag> of `xml` at or after `from`, with the five XML entities
// decoded; nullopt when there is none. `*next` is set past its end tag.
std::optional<std::string> element(std::string_view xml, std::string_view tag, size_t from = 0,
                                   size_t* next = nullptr) {
  // Only a bare start tag matches: one with attributes is not found. Nested elements are reached
  // by calling element() again on the text returned.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = xml.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  if (next != nullptr) *next = end + close.size();
  std::string_view raw = xml.substr(start + open.size(), end - start - open.size());
  std::string out;
  // One pass from left to right, so decoded text is not decoded again: "&amp;lt;" gives "&lt;",
  // not "<".
  while (!raw.empty()) {
    if (raw.front() != '&') {
      out += raw.front();
      raw.remove_prefix(1);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.starts_with(entity)) {
        out += c;
        raw.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    // An '&' that starts none of the five entities is kept as it stands, so "&#13;" comes out
    // unchanged.
    if (!known) {
      out += '&';
      raw.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

Result<S3Location> parseS3Location(std::string_view url) {
  constexpr std::string_view kScheme = "s3://";
  if (!url.starts_with(kScheme)) return Error::make("not an s3:// location: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  S3Location location;
  // Without a slash, `slash` is npos and substr takes all of `rest` as the bucket.
  location.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view prefix = rest.substr(slash + 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    location.prefix = std::string(prefix);
  }
  // The names that S3 accepts for a bucket: 3 to 63 lower-case letters, digits, '.' and '-'.
  bool ok = location.bucket.size() >= 3 && location.bucket.size() <= 63;
  for (char c : location.bucket) ok &= (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  if (!ok) return Error::make("bad bucket name in " + std::string(url));
  if (location.prefix.find("//") != std::string::npos || location.prefix.starts_with('/')) {
    return Error::make("bad prefix in " + std::string(url));
  }
  return location;
}

Result<S3Access> S3Access::fromEnvironment(const std::string& endpointOption) {
  S3Access access;
  access.accessKey = getenvOrEmpty("AWS_ACCESS_KEY_ID");
  access.secretKey = getenvOrEmpty("AWS_SECRET_ACCESS_KEY");
  access.sessionToken = getenvOrEmpty("AWS_SESSION_TOKEN");
  access.region = getenvOrEmpty("AWS_REGION");
  if (access.region.empty()) access.region = "us-east-1";
  // An endpoint loses its trailing slashes below because url() puts its own "/" before the bucket.
  access.endpoint = endpointOption.empty() ? getenvOrEmpty("AWS_ENDPOINT_URL") : endpointOption;
  while (!access.endpoint.empty() && access.endpoint.back() == '/') access.endpoint.pop_back();
  // Both keys are checked before failing, so one message can name the two variables together.
  std::vector<std::string> missing;
  if (access.accessKey.empty()) missing.push_back("AWS_ACCESS_KEY_ID");
  if (access.secretKey.empty()) missing.push_back("AWS_SECRET_ACCESS_KEY");
  if (!missing.empty()) {
    std::string names = missing[0];
    if (missing.size() > 1) names += " and " + missing[1];
    return Error::make("no credentials: set " + names);
  }
  return access;
}

S3Bucket::S3Bucket(S3Location location, S3Access access) : location_(std::move(location)), access_(std::move(access)) {
  // libcurl's form for Signature V4: two provider names, region and service. The members are read
  // here, not the parameters, which have been moved from.
  signing_.provider = "aws:amz:" + access_.region + ":s3";
  signing_.user = access_.accessKey + ":" + access_.secretKey;
}

std::string S3Bucket::key(std::string_view name) const {
  return location_.prefix.empty() ? std::string(name) : location_.prefix + "/" + std::string(name);
}

std::string S3Bucket::displayName(std::string_view name) const { return "s3://" + location_.bucket + "/" + key(name); }

// `objectKey` is taken raw and encoded here, while `query` must arrive encoded. An empty key
// addresses the bucket itself, as list() needs.
std::string S3Bucket::url(std::string_view objectKey, std::string_view query) const {
  std::string out;
  if (access_.endpoint.empty()) {
    out = "https://" + location_.bucket + ".s3." + access_.region + ".amazonaws.com/";
  } else {
    out = access_.endpoint + "/" + location_.bucket + "/";
  }
  out += percentEncode(objectKey, true);
  if (!query.empty()) out += "?" + std::string(query);
  return out;
}

HttpRequest S3Bucket::request(std::string method, std::string target, std::string_view body,
                              const std::string& bodySha256) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(target);
  r.body = body;
  // The request holds a pointer to signing_, so this bucket must outlive it.
  r.signing = &signing_;
  // S3 wants to see the body's digest, which libcurl signs but does not send; given here, libcurl
  // signs the value given instead of hashing the body again.
  r.headers.push_back("x-amz-content-sha256: " + (bodySha256.empty() ? sha256Hex(body) : bodySha256));
  if (!access_.sessionToken.empty()) r.headers.push_back("x-amz-security-token: " + access_.sessionToken);
  return r;
}

// The server's own <Code> is preferred; the fixed texts serve answers without one. The error kind
// depends on the status alone, so any 404 is kNotFound, whatever its code says.
Error S3Bucket::failure(const std::string& method, std::string_view name, const HttpAnswer& answer) const {
  std::string text = method + " " + displayName(name) + ": " + std::to_string(answer.status);
  if (auto code = element(answer.body, "Code")) {
    text += " " + *code;
  } else if (answer.status == 404) {
    text += " Not Found";
  } else if (answer.status == 403) {
    text += " Forbidden";
  }
  return Error::make(text, answer.status == 404 ? ErrorKind::kNotFound : ErrorKind::kOther);
}

Result<std::map<std::string, S3Bucket::Listed>> S3Bucket::list(CurlSession& session, std::string_view namePrefix,
                                                               std::string_view startAfter,
                                                               std::string_view stopAt) const {
  std::map<std::string, Listed> objects;
  const std::string keyPrefix = key(namePrefix);
  // Length of the prefix and its slash, cut from each listed key: with the prefix "a/b" it is 4,
  // and "a/b/chunks/x" becomes "chunks/x".
  const size_t cut = location_.prefix.empty() ? 0 : location_.prefix.size() + 1;
  std::string token;
  bool past = false;
  while (!past) {
    // Signed as written: the parameters sorted by name and percent-encoded here.
    std::string query;
    if (!token.empty()) query += "continuation-token=" + percentEncode(token, false) + "&";
    query += "list-type=2&prefix=" + percentEncode(keyPrefix, false);
    // Sent for the first page only; on later pages the continuation token carries the position.
    if (token.empty() && !startAfter.empty()) query += "&start-after=" + percentEncode(key(startAfter), false);
    auto answer = session.perform(request("GET", url("", query), {}));
    if (!answer.ok()) return answer.error();
    // A failure on any page discards the pages already gathered, so a caller never takes a partial
    // listing for a full one.
    if (answer->status != 200) return failure("LIST", namePrefix, *answer);
    const std::string& xml = answer->body;
    size_t at = 0;
    while (auto contents = element(xml, "Contents", at, &at)) {
      auto name = element(*contents, "Key");
      auto size = element(*contents, "Size");
      if (!name || !size || name->size() < cut) continue;
      std::string etag = element(*contents, "ETag").value_or("");
      if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
      std::string objectName = name->substr(cut);
      // Relies on keys arriving in ascending byte order: the first name at or past `stopAt` means
      // that no later one can qualify.
      if (!stopAt.empty() && objectName >= stopAt) {
        past = true;
        break;
      }
      objects[std::move(objectName)] = Listed{std::strtoull(size->c_str(), nullptr, 10), std::move(etag)};
    }
    if (past) break;
    auto next = element(xml, "NextContinuationToken");
    // An empty token must end the loop as well: the next query would leave it out and ask for the
    // first page again, without end.
    if (element(xml, "IsTruncated").value_or("false") != "true" || !next || next->empty()) break;
    token = *next;
  }
  return objects;
}

Result<PutOutcome> S3Bucket::put(CurlSession& session, std::string_view name, std::string_view body,
                                 const PutOptions& options) const {
  // A given contentSha256 is used unchecked, so it must be the digest of exactly this `body`.
  HttpRequest r = request("PUT", url(key(name)), body, options.contentSha256);
  if (!options.contentType.empty()) r.headers.push_back("Content-Type: " + options.contentType);
  if (!options.cacheControl.empty()) r.headers.push_back("Cache-Control: " + options.cacheControl);
  // The server tests for the object as part of the write, which leaves no gap between a separate
  // check and the PUT.
  if (options.onlyIfAbsent) r.headers.push_back("If-None-Match: *");
  auto answer = session.perform(r);
  if (!answer.ok()) return answer.error();
  if (answer->status == 200) return PutOutcome::kWritten;
  // 412 counts as an outcome only when the condition was sent; otherwise it is reported as a
  // failure.
  if (options.onlyIfAbsent && answer->status == 412) return PutOutcome::kExisted;
  return failure("PUT", name, *answer);
}

Result<std::string> S3Bucket::get(CurlSession& session, std::string_view name) const {
  auto answer = session.perform(request("GET", url(key(name)), {}), uint64_t{1} << 30);
  if (!answer.ok()) return answer.error();
  if (answer->status != 200) return failure("GET", name, *answer);
  return std::move(answer->body);
}

}  // namespace norv::publish
