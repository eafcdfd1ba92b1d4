#include "common/quote.h"

#include <cstdint>

#include "common/unicode.h"

namespace norv {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void appendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

bool isBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t width = 0;
    const char32_t c = decodeRune(text, &width);
    if (c == kReplacementChar && width == 1) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(text[0]), 2);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(&out, c, 2);
    } else if ((c >= 0x80 && c <= 0x9F) || isBidiControl(c)) {
      out += "\\u";
      appendHex(&out, c, 4);
    } else {
      out += text.substr(0, width);
    }
    text.remove_prefix(width);
  }
  return out;
}

std::string quoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    std::size_t width = 0;
    const char32_t c = decodeRune(text, &width);
    if (c == kReplacementChar && width == 1) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view raw = text.substr(0, width);
    text.remove_prefix(width);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (isPrint(c)) {
      out += raw;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < ' ' || c == 0x7F) {
          out += "\\x";
          appendHex(&out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(&out, c, 4);
        } else {
          out += "\\U";
          appendHex(&out, c, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace norv
