/*
 * Decodes and encodes UTF-8 and, on top of that, maps, classifies and trims text by code point.
 * Mapping goes through mapRunes, which decodes each code point, looks it up by binary search in a
 * sorted table of runs and encodes the result; the space and print tests search set tables in the
 * same way. Malformed input is no error: decodeRune steps over it one byte at a time, and mapRunes
 * tells such a byte from a real U+FFFD by its width of 1.
 */
#include "common/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace norv {
namespace {

// A run of code points first..last (every `stride`-th one) that map to themselves + `delta`.
struct MapRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};

// A run of code points first..last that belong to a set.
struct SetRun {
  char32_t first;
  char32_t last;
};

#include "common/unicode_tables.inc"

template <std::size_t N>
char32_t mapWith(const MapRun (&runs)[N], char32_t c) {
  // The runs are sorted and their spans do not overlap: the candidate is the last run that
  // starts at or before `c`.
  const MapRun* it =
      std::upper_bound(std::begin(runs), std::end(runs), c, [](char32_t v, const MapRun& r) { return v < r.first; });
  if (it == std::begin(runs)) return c;
  --it;
  // In a run 0x100..0x12E of stride 2, 0x102 is mapped while 0x103 lies between the steps and
  // stays itself.
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  // Signed arithmetic, since a delta may be negative: 0x212A is 8490, and a delta of -8383 gives
  // 107, 'k'.
  return static_cast<char32_t>(static_cast<int64_t>(c) + it->delta);
}

template <std::size_t N>
bool inSet(const SetRun (&runs)[N], char32_t c) {
  const SetRun* it =
      std::upper_bound(std::begin(runs), std::end(runs), c, [](char32_t v, const SetRun& r) { return v < r.first; });
  if (it == std::begin(runs)) return false;
  --it;
  return c <= it->last;
}

// Applies `map` to every well-formed code point of `text`, copying other bytes unchanged.
template <class Map>
std::string mapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  forEachRune(text, [&](char32_t c, std::string_view raw) {
    if (c == kReplacementChar && raw.size() == 1) {
      out += raw;
    } else {
      appendRune(&out, map(c));
    }
  });
  return out;
}

}  // namespace

char32_t decodeRune(std::string_view text, std::size_t* width) {
  if (text.empty()) {
    *width = 0;
    return kReplacementChar;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  *width = 1;
  // The width stays 1 on each failing return below, so a loop over the text moves on by one byte
  // and ends.
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  // These bounds hold for the second byte alone; later ones may be 0x80..0xBF. E2 82 AC gives 0x2,
  // then 0x82, then 0x20AC, as six bits are added each time.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kReplacementChar;
  }
  // Checked first, so that the loop reads no byte past the end.
  if (text.size() < need + 1) return kReplacementChar;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return kReplacementChar;
    c = (c << 6) | (b & 0x3F);
  }
  *width = need + 1;
  return c;
}

void appendRune(std::string* out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string simpleFold(std::string_view text) {
  return mapRunes(text, [](char32_t c) { return mapWith(kFoldRanges, c); });
}

std::string toLower(std::string_view text) {
  return mapRunes(text, [](char32_t c) { return mapWith(kLowerRanges, c); });
}

bool isUnicodeSpace(char32_t c) { return inSet(kSpaceRanges, c); }

bool isPrint(char32_t c) { return inSet(kPrintRanges, c); }

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    std::size_t width = 0;
    const char32_t c = decodeRune(text, &width);
    if ((c == kReplacementChar && width == 1) || !isUnicodeSpace(c)) break;
    text.remove_prefix(width);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point: at most three continuation bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t width = 0;
    const char32_t c = decodeRune(text.substr(start), &width);
    // The sequence must end exactly where the text does. For 'a' followed by a bare 0xA0 the step
    // back reaches 'a', whose width 1 falls short of 2, and the trim stops.
    if (start + width != text.size() || !isUnicodeSpace(c)) break;
    text.remove_suffix(width);
  }
  return text;
}

bool containsNoCase(std::string_view text, std::string_view lowerPhrase) {
  return toLower(text).find(lowerPhrase) != std::string::npos;
}

bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  // Lower case can be shorter than the original, as the three-byte Kelvin sign becomes 'k'. A code
  // point takes at most four bytes and yields at least one, so four bytes of text for each prefix
  // byte are enough.
  return toLower(text.substr(0, std::min(text.size(), 4 * lowerPrefix.size()))).starts_with(lowerPrefix);
}

}  // namespace norv
