#include "common/base64.h"

#include <array>
#include <cstdint>

namespace norv {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error corruptAt(std::size_t offset) {
  return Error::make("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes one quantum of up to four characters starting at `*pos`, appending its bytes to
// `*out` and advancing `*pos`. The error offsets follow the usual strict decoders byte for
// byte, including their quirks: a quantum cut short by the end of the text is reported at the
// end minus the number of characters read, and a missing second '=' at the end of the text.
Error decodeQuantum(std::string_view src, std::size_t* pos, std::string* out) {
  std::array<uint8_t, 4> buf{};
  std::size_t len = 4;
  std::size_t si = *pos;
  Error err;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        *pos = si;
        return Error();
      }
      *pos = si;
      return corruptAt(si - static_cast<std::size_t>(j));
    }
    const char in = src[si];
    ++si;
    const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      buf[static_cast<std::size_t>(j)] = v;
      continue;
    }
    if (isLineBreak(in)) {
      --j;  // line breaks do not count towards the quantum
      continue;
    }
    if (in != '=') {
      *pos = si;
      return corruptAt(si - 1);
    }
    // Padding: the quantum ends here.
    if (j < 2) {
      *pos = si;
      return corruptAt(si - 1);
    }
    if (j == 2) {
      // "==" is needed; the first '=' is consumed already.
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) {
        *pos = si;
        return corruptAt(src.size());
      }
      if (src[si] != '=') {
        *pos = si;
        return corruptAt(si - 1);
      }
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    if (si < src.size()) err = corruptAt(si);  // text after the padding
    len = static_cast<std::size_t>(j);
    break;
  }
  const uint32_t val = (uint32_t{buf[0]} << 18) | (uint32_t{buf[1]} << 12) | (uint32_t{buf[2]} << 6) | uint32_t{buf[3]};
  const std::array<char, 3> bytes = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
  out->append(bytes.data(), len - 1);
  *pos = si;
  return err;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    Error err = decodeQuantum(text, &pos, &out);
    if (!err.ok()) return err;
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return uint32_t{static_cast<unsigned char>(bytes[k])}; };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace norv
