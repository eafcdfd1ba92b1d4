/*
 * Makes text fit for messages by walking it with forEachRune, which hands over each code point
 * together with its raw bytes. Both public functions copy harmless raw bytes through and write the
 * rest as hex escapes; quoteString also adds quotes and escapes backslashes.
 */
#include "common/quote.h"

#include <cstdint>

#include "common/unicode.h"

namespace norv {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Writes the lowest `digits` hex digits, highest first: 0x1b with 2 digits takes shifts 4 and 0
// and gives "1b".
void appendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

bool isBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `c` as an escape: a short one where there is one, else \xHH, \uHHHH or \UHHHHHHHH.
void appendEscape(std::string* out, char32_t c) {
  switch (c) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  if (c < ' ' || c == 0x7F) {
    *out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    *out += "\\u";
    appendHex(out, c, 4);
  } else {
    *out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachRune(text, [&](char32_t c, std::string_view raw) {
    // A replacement character really present in the text is three bytes long, so a length of one
    // marks an invalid byte.
    if (c == kReplacementChar && raw.size() == 1) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(raw[0]), 2);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(&out, c, 2);
    } else if ((c >= 0x80 && c <= 0x9F) || isBidiControl(c)) {
      out += "\\u";
      appendHex(&out, c, 4);
    } else {
      out += raw;
    }
  });
  return out;
}

std::string quoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  forEachRune(text, [&](char32_t c, std::string_view raw) {
    if (c == kReplacementChar && raw.size() == 1) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(raw[0]), 2);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out += raw;
    } else {
      appendEscape(&out, c);
    }
  });
  out.push_back('"');
  return out;
}

}  // namespace norv
