// Getting the text of a release file ready for the JSON library: what the library would reject
// although the release files are read leniently is rewritten first, and a large document is read
// front to back, giving its memory back as it goes.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory.h"

namespace norv {

// What the JSON library is given instead of a number too large for a double, which it would
// reject although the release format only asks for well-formed JSON (see prepareDocument).
inline constexpr std::string_view kNumberStandIn = "0e0";

struct PreparedDocument {
  std::optional<std::string> text;   // the document to parse, when it differs from the input
  std::vector<std::string> numbers;  // the original of each kNumberStandIn, in document order
};

// Rewrites what the JSON library would reject although the release files are read leniently:
// in strings, each byte that is not valid UTF-8 and each escape of an unpaired surrogate stands
// for U+FFFD; outside strings, numbers too large for a double are well-formed all the same
// (they are only wrong where an integer belongs, or ignored under an unknown key). Nothing else
// is changed; any other byte outside strings that is not ASCII is a syntax error anyway.
PreparedDocument prepareDocument(std::string_view doc);

// Reads a document front to back, giving the memory behind it back once a step of it is read.
class ReleasingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReleasingIterator() = default;
  ReleasingIterator(const char* at, const char* start) : at_(at), start_(start), released_(start) {}

  reference operator*() const { return *at_; }
  ReleasingIterator& operator++() {
    ++at_;
    if (at_ - released_ >= kReleaseStep) {
      releaseConsumedPages(start_, static_cast<size_t>(at_ - start_) - 1);
      released_ = at_;
    }
    return *this;
  }
  bool operator==(const ReleasingIterator& other) const { return at_ == other.at_; }

 private:
  static constexpr std::ptrdiff_t kReleaseStep = std::ptrdiff_t{1} << 20;
  const char* at_ = nullptr;
  const char* start_ = nullptr;
  const char* released_ = nullptr;
};

}  // namespace norv
