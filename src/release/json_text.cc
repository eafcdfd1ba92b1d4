#include "release/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/unicode.h"

namespace norv {

namespace {

// The value of the escape "\uXXXX" at the start of `s`, or -1 when `s` does not start with one.
long escapeValue(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long value = 0;
  for (char c : s.substr(2, 4)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Length of the well-formed JSON number at the start of `s`, or 0 when there is none.
std::size_t numberLength(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// True when the well-formed JSON number `text` is too large in magnitude for a double.
bool overflowsDouble(std::string_view text) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc::result_out_of_range) return false;
  // Out of range above the largest double or below the smallest: the decimal magnitude of the
  // first significant digit tells which.
  const std::size_t intStart = text[0] == '-' ? 1 : 0;
  const std::size_t intEnd = std::min(text.find_first_not_of("0123456789", intStart), text.size());
  long magnitude = 0;
  bool found = false;
  for (std::size_t k = intStart; k < intEnd && !found; ++k) {
    if (text[k] != '0') {
      magnitude = static_cast<long>(intEnd - k) - 1;
      found = true;
    }
  }
  if (!found && intEnd < text.size() && text[intEnd] == '.') {
    for (std::size_t k = intEnd + 1; k < text.size() && text[k] >= '0' && text[k] <= '9' && !found; ++k) {
      if (text[k] != '0') {
        magnitude = -static_cast<long>(k - intEnd);
        found = true;
      }
    }
  }
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    const bool negative = k < text.size() && text[k] == '-';
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    long exponent = 0;
    for (; k < text.size(); ++k) exponent = std::min(exponent * 10 + (text[k] - '0'), 1000000L);
    magnitude += negative ? -exponent : exponent;
  }
  return found && magnitude > 0;
}

// Builds the rewritten document: the input with some of its pieces replaced.
class Rewriter {
 public:
  explicit Rewriter(std::string_view doc) : doc_(doc) {}

  void replace(std::size_t at, std::size_t len, std::string_view with) {
    out_.append(doc_.substr(copied_, at - copied_));
    out_.append(with);
    copied_ = at + len;
    changed_ = true;
  }

  std::optional<std::string> result() {
    if (!changed_) return std::nullopt;
    out_.append(doc_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view doc_;
  std::string out_;
  std::size_t copied_ = 0;  // doc_[0, copied_) is in out_ already
  bool changed_ = false;
};

// What a byte is to the scan, looked up rather than tested: a manifest has tens of millions of
// them. kPlainInString: inside a string, kept as it is and ending nothing (ASCII other than the
// quote and the backslash). kStartsValue: outside strings, where a string or a number starts.
enum : uint8_t { kPlainInString = 1, kStartsValue = 2 };

constexpr std::array<uint8_t, 256> kByteKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 0x80; ++c) kinds[c] = kPlainInString;
  kinds['"'] = kStartsValue;
  kinds['\\'] = 0;
  kinds['-'] |= kStartsValue;
  for (int c = '0'; c <= '9'; ++c) kinds[c] |= kStartsValue;
  return kinds;
}();

bool plainInString(char c) { return (kByteKinds[static_cast<unsigned char>(c)] & kPlainInString) != 0; }
bool startsStringOrNumber(char c) { return (kByteKinds[static_cast<unsigned char>(c)] & kStartsValue) != 0; }

// The length of what starts at doc[i] inside a string: an escape (a lone surrogate's is replaced
// by U+FFFD's), a byte of ASCII, or a UTF-8 sequence (a byte that starts none is replaced).
std::size_t stepInString(std::string_view doc, std::size_t i, Rewriter& rewriter) {
  const unsigned char c = static_cast<unsigned char>(doc[i]);
  if (c == '\\') {
    const long value = escapeValue(doc.substr(i));
    if (value < 0xD800 || value >= 0xE000) return 2;  // any other escape; a bad one is the parser's
    const long second = escapeValue(doc.substr(i + 6));
    if (value < 0xDC00 && second >= 0xDC00 && second < 0xE000) return 12;  // a proper pair
    rewriter.replace(i, 6, "\\ufffd");
    return 6;
  }
  if (c < 0x80) return 1;
  std::size_t width = 0;
  if (decodeRune(doc.substr(i), &width) == kReplacementChar && width == 1) rewriter.replace(i, 1, "\xEF\xBF\xBD");
  return width;
}

}  // namespace

PreparedDocument prepareDocument(std::string_view doc) {
  PreparedDocument prepared;
  Rewriter rewriter(doc);
  bool inString = false;
  std::size_t i = 0;
  while (i < doc.size()) {
    // Most of a document is runs of bytes that need no further look: the text of strings (the
    // hexadecimal digits of digests, paths), and the spaces and punctuation between them.
    if (inString) {
      while (i < doc.size() && plainInString(doc[i])) ++i;
    } else {
      while (i < doc.size() && !startsStringOrNumber(doc[i])) ++i;
    }
    if (i == doc.size()) break;
    const unsigned char c = static_cast<unsigned char>(doc[i]);
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else {
        i += stepInString(doc, i, rewriter);
      }
      continue;
    }
    const std::size_t len = c == '"' ? 0 : numberLength(doc.substr(i));
    if (len == 0) {
      inString = c == '"';
      ++i;
      continue;
    }
    const std::string_view number = doc.substr(i, len);
    if (number == kNumberStandIn) {
      prepared.numbers.emplace_back(number);
    } else if (overflowsDouble(number)) {
      prepared.numbers.emplace_back(number);
      rewriter.replace(i, len, kNumberStandIn);
    }
    i += len;
  }
  prepared.text = rewriter.result();
  return prepared;
}

}  // namespace norv
