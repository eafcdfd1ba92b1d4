// bench-floors: the single-core floors that the release benchmarks compare the updater with.
// Each mode does one part of an update's work with as little around it as a C++ program can, on
// one thread, and prints the seconds it took.
//
//   bench-floors scan LISTFILE            hash every file named in LISTFILE (one path a line),
//                                         one after another, with OpenSSL SHA-256 in 1 MiB reads
//   bench-floors parse MANIFEST           parse the JSON with nlohmann::json into a DOM
//   bench-floors verify MANIFEST SIGFILE PUBKEY_BASE64
//                                         check the Ed25519 signature of the manifest's bytes
//   bench-floors assemble LISTFILE        build files from chunk files: each line of LISTFILE is
//                                         the output path and then its chunk files, separated by
//                                         tabs; each output is written and hashed in one pass
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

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

// Reads `path` into `buf` whole, growing it; returns the bytes read or -1.
long readFile(const std::string& path, std::vector<unsigned char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<long>(used);
}

int assemble(const char* listFile) {
  std::ifstream list(listFile);
  std::vector<unsigned char> buf(1 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t files = 0;
  uint64_t bytes = 0;
  for (std::string line; std::getline(list, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.empty()) continue;
    const int out = ::open(fields[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
      std::perror(fields[0].c_str());
      return 1;
    }
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (size_t i = 1; i < fields.size(); ++i) {
      const long n = readFile(fields[i], buf);
      if (n < 0 || ::write(out, buf.data(), static_cast<size_t>(n)) != n) {
        std::perror(fields[i].c_str());
        return 1;
      }
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      bytes += static_cast<uint64_t>(n);
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    ::close(out);
    ++files;
  }
  EVP_MD_CTX_free(ctx);
  std::fprintf(stderr, "assembled %zu files, %llu bytes\n", files, static_cast<unsigned long long>(bytes));
  return 0;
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
  } else if (mode == "assemble" && argc == 3) {
    status = assemble(argv[2]);
  } else {
    std::fputs("usage: bench-floors scan LIST | parse MANIFEST | verify MANIFEST SIG PUBKEY | assemble LIST\n",
               stderr);
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", seconds);
  return status;
}
