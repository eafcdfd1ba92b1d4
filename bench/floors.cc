// bench-floors: the single-core floors that the release benchmarks compare the updater with.
// Each mode does one part of an update's work with as little around it as a C++ program can, on
// one thread, and prints the seconds it took.
//
//   bench-floors scan LISTFILE            hash every file named in LISTFILE (one path a line),
//                                         one after another, with OpenSSL SHA-256 in 1 MiB reads
//   bench-floors parse MANIFEST           parse the JSON with nlohmann::json into a DOM
//   bench-floors verify MANIFEST SIGFILE PUBKEY_BASE64
//                                         check the Ed25519 signature of the manifest's bytes
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;  // padding decodes to zeros
  out.resize(len);
  return out;
}

int scan(const char* listFile) {
  std::ifstream list(listFile);
  std::vector<unsigned char> buf(1 << 20);
  uint64_t bytes = 0;
  size_t files = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (std::string path; std::getline(list, path);) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
      EVP_DigestUpdate(ctx, buf.data(), n);
      bytes += n;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    std::fclose(f);
    ++files;
  }
  EVP_MD_CTX_free(ctx);
  std::fprintf(stderr, "hashed %zu files, %llu bytes\n", files, static_cast<unsigned long long>(bytes));
  return 0;
}

int parse(const char* manifest) {
  const std::string text = readAll(manifest);
  const auto doc = nlohmann::json::parse(text);
  std::fprintf(stderr, "%zu files\n", doc.at("files").size());
  return 0;
}

int verify(const char* manifest, const char* sigFile, const char* pubkey) {
  const std::string message = readAll(manifest);
  std::string sigText = readAll(sigFile);
  while (!sigText.empty() && (sigText.back() == '\n' || sigText.back() == '\r')) sigText.pop_back();
  const std::string sig = decodeBase64(sigText);
  const std::string key = decodeBase64(pubkey);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pkey != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  std::fprintf(stderr, "signature %s\n", ok ? "verifies" : "does NOT verify");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto start = std::chrono::steady_clock::now();
  int status = 2;
  if (mode == "scan" && argc == 3) {
    status = scan(argv[2]);
  } else if (mode == "parse" && argc == 3) {
    status = parse(argv[2]);
  } else if (mode == "verify" && argc == 5) {
    status = verify(argv[2], argv[3], argv[4]);
  } else {
    std::fputs("usage: bench-floors scan LIST | parse MANIFEST | verify MANIFEST SIG PUBKEY\n", stderr);
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", seconds);
  return status;
}
