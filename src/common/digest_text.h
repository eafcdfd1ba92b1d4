// A digest text as a manifest writes it, kept compactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace norv {

using Digest = std::array<uint8_t, 32>;

// `bytes` as lowercase hexadecimal text, two characters a byte.
std::string lowerHex(std::span<const uint8_t> bytes);

// The usual text of `digest`: 64 lowercase hexadecimal characters.
std::string digestText(const Digest& digest);

// The text of a SHA-256 digest as a manifest gives it. The usual form, 64 lowercase hexadecimal
// characters, is kept as its 32 bytes; any other text (capitals, another length, anything at all)
// is kept as it was written. Whatever the form, every comparison is of the texts, exactly as
// written: "AB..." never equals "ab...". A release of a hundred thousand files holds two hundred
// thousand of these, which is why they are not plain strings. Cheap to move; copying copies.
class DigestText {
 public:
  DigestText() = default;
  DigestText(std::string_view text);  // NOLINT(google-explicit-constructor): records read text
  DigestText(const std::string& text) : DigestText(std::string_view(text)) {}  // NOLINT
  DigestText(const char* text) : DigestText(std::string_view(text)) {}         // NOLINT
  DigestText(const DigestText& other);
  DigestText& operator=(const DigestText& other);
  DigestText(DigestText&&) noexcept = default;
  DigestText& operator=(DigestText&&) noexcept = default;
  ~DigestText() = default;

  // The text as written.
  std::string str() const;
  operator std::string() const { return str(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return !compact_ && (other_ == nullptr || other_->empty()); }
  size_t size() const { return compact_ ? 2 * bytes_.size() : (other_ ? other_->size() : 0); }

  // True when this is the digest text of `digest` (64 lowercase hexadecimal characters).
  bool matches(const Digest& digest) const { return compact_ && bytes_ == digest; }

  // Found only through a DigestText argument, so that they never take part in comparisons of
  // other types.
  friend bool operator==(const DigestText& a, const DigestText& b) { return a.equals(b); }
  friend bool operator==(const DigestText& a, std::string_view b) { return a.equals(b); }
  friend bool operator==(const DigestText& a, const std::string& b) { return a.equals(std::string_view(b)); }
  friend bool operator==(const DigestText& a, const char* b) { return a.equals(std::string_view(b)); }
  // The text, for messages and test output.
  friend std::ostream& operator<<(std::ostream& out, const DigestText& d);

 private:
  std::string_view otherText() const;
  bool equals(const DigestText& other) const;
  bool equals(std::string_view text) const;

  Digest bytes_{};  // the digest, when compact_
  bool compact_ = false;
  std::unique_ptr<std::string> other_;  // the text, when not compact_ (null for the empty text)
};

}  // namespace norv
