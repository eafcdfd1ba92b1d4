// S3-compatible object storage: where a release goes (s3://BUCKET/PREFIX), the credentials of the
// ecosystem's own tools, and the few requests that publishing needs, signed with AWS Signature V4.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "publish/curl_session.h"

namespace norv::publish {

// A bucket and a key prefix within it ("" or "a/b", without '/' at either end).
struct S3Location {
  std::string bucket;
  std::string prefix;
};

// Reads "s3://BUCKET" or "s3://BUCKET/PREFIX"; fails with a message that names `url`.
Result<S3Location> parseS3Location(std::string_view url);

// The credentials and endpoint as the AWS tools take them: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (optional), AWS_REGION (default us-east-1) and
// AWS_ENDPOINT_URL (optional; `endpointOption`, when not empty, wins). Without an endpoint the
// bucket is addressed on AWS itself (https://BUCKET.s3.REGION.amazonaws.com); with one, in path
// style (ENDPOINT/BUCKET/KEY), as other servers want it. Fails naming the variables missing.
struct S3Access {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
  std::string region;
  std::string endpoint;
  static Result<S3Access> fromEnvironment(const std::string& endpointOption);
};

// What became of a PUT that may not replace an object.
enum class PutOutcome { kWritten, kExisted };

struct PutOptions {
  std::string contentType;
  std::string cacheControl;
  bool onlyIfAbsent = false;  // If-None-Match: *
  // The body's SHA-256 as digest text when the caller knows it already (a chunk's name): the
  // body is then not hashed again for the signature.
  std::string contentSha256;
};

// Requests on one bucket. Errors name the object and the server's answer:
// "PUT s3://BUCKET/KEY: 403 SignatureDoesNotMatch". Secrets never reach a message. Each call
// uses the session it is given, so several threads can work at once, one session each.
class S3Bucket {
 public:
  S3Bucket(S3Location location, S3Access access);

  // "s3://BUCKET/PREFIX/name": how messages name the object `name` below the prefix.
  std::string displayName(std::string_view name) const;

  // What a listing tells of an object.
  struct Listed {
    uint64_t size = 0;
    std::string etag;  // without quotes; the MD5 of the content for an object written by one PUT
  };
  // The objects whose names below the prefix start with `namePrefix`, by name (ListObjectsV2,
  // page after page). With `startAfter`, only names after it; with `stopAt`, only names before it,
  // and no page is asked for past it: ranges of one listing can be asked for at once.
  Result<std::map<std::string, Listed>> list(CurlSession& session, std::string_view namePrefix,
                                             std::string_view startAfter = {}, std::string_view stopAt = {}) const;
  // Writes `body` as `name`. With options.onlyIfAbsent, an existing object is left as it is and
  // reported as kExisted.
  Result<PutOutcome> put(CurlSession& session, std::string_view name, std::string_view body,
                         const PutOptions& options) const;
  // The content of `name`; kNotFound when there is no such object.
  Result<std::string> get(CurlSession& session, std::string_view name) const;

 private:
  std::string url(std::string_view key, std::string_view query = {}) const;
  std::string key(std::string_view name) const;
  HttpRequest request(std::string method, std::string url, std::string_view body,
                      const std::string& bodySha256 = {}) const;
  Error failure(const std::string& method, std::string_view name, const HttpAnswer& answer) const;

  S3Location location_;
  S3Access access_;
  AwsSigning signing_;
};

}  // namespace norv::publish
