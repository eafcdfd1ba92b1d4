#include "common/digest_text.h"

#include <array>
#include <cstdint>
#include <ostream>

namespace norv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The value of each byte as a lowercase hexadecimal digit, or -1. A table rather than tests: the
// digits of a digest are random, and a branch on "digit or letter" would be mispredicted half the
// time, for each of the hundreds of thousands of digests in a large manifest.
constexpr std::array<int8_t, 256> kLowerHexValue = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<int8_t>(c - 'a' + 10);
  return table;
}();

int lowerHexValue(char c) { return kLowerHexValue[static_cast<unsigned char>(c)]; }

}  // namespace

std::string lowerHex(std::span<const uint8_t> bytes) {
  std::string out(2 * bytes.size(), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string digestText(const Digest& digest) { return lowerHex(digest); }

std::string_view DigestText::otherText() const { return other_ ? std::string_view(*other_) : std::string_view(); }

DigestText::DigestText(std::string_view text) {
  if (text.size() == 2 * bytes_.size()) {
    int invalid = 0;  // negative once any character is not a lowercase hexadecimal digit
    for (size_t i = 0; i < bytes_.size(); ++i) {
      const int hi = lowerHexValue(text[2 * i]);
      const int lo = lowerHexValue(text[2 * i + 1]);
      invalid |= hi | lo;
      bytes_[i] = static_cast<uint8_t>((hi & 15) << 4 | (lo & 15));
    }
    if (invalid >= 0) {
      compact_ = true;
      return;
    }
    bytes_ = {};
  }
  if (!text.empty()) other_ = std::make_unique<std::string>(text);
}

DigestText::DigestText(const DigestText& other)
    : bytes_(other.bytes_),
      compact_(other.compact_),
      other_(other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr) {}

DigestText& DigestText::operator=(const DigestText& other) {
  if (this != &other) {
    bytes_ = other.bytes_;
    compact_ = other.compact_;
    other_ = other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr;
  }
  return *this;
}

std::ostream& operator<<(std::ostream& out, const DigestText& d) { return out << d.str(); }

std::string DigestText::str() const {
  if (!compact_) return other_ ? *other_ : std::string();
  return digestText(bytes_);
}

bool DigestText::equals(const DigestText& other) const {
  if (compact_ != other.compact_) return false;  // a compact text and another one never read the same
  if (compact_) return bytes_ == other.bytes_;
  return otherText() == other.otherText();
}

bool DigestText::equals(std::string_view text) const {
  if (!compact_) return otherText() == text;
  if (text.size() != 2 * bytes_.size()) return false;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (text[2 * i] != kHex[bytes_[i] >> 4] || text[2 * i + 1] != kHex[bytes_[i] & 15]) return false;
  }
  return true;
}

}  // namespace norv
