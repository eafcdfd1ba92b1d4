#include "publish/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norv::publish {
namespace {

using std::chrono::milliseconds;

TEST(HumanBytes, BinaryUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},        {1023, "1023 B"},      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {5u << 20, "5.0 MiB"}, {3ull << 30, "3.0 GiB"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(humanBytes(bytes), text);
  }
}

TEST(ProgressLine, BarPercentRateAndTimeLeft) {
  struct Case {
    uint64_t done, total;
    milliseconds elapsed;
    std::string line;
  };
  const Case cases[] = {
      {0, 100u << 20, milliseconds(5000), "[------------------------]   0%  0 B / 100.0 MiB  --/s  -- left"},
      {50u << 20, 100u << 20, milliseconds(500),
       "[############------------]  50%  50.0 MiB / 100.0 MiB  --/s  -- left"},
      {50u << 20, 100u << 20, milliseconds(10000),
       "[############------------]  50%  50.0 MiB / 100.0 MiB  5.0 MiB/s  0:10 left"},
      {1u << 20, uint64_t{8000} << 20, milliseconds(2000),
       "[------------------------]   0%  1.0 MiB / 7.8 GiB  512.0 KiB/s  4:26:38 left"},
      {7, 7, milliseconds(3000), "[########################] 100%  7 B / 7 B  2 B/s  0:00 left"},
      {0, 0, milliseconds(0), "[########################] 100%  0 B / 0 B  --/s  -- left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progressLine(c.done, c.total, c.elapsed), c.line);
  }
}

TEST(ProgressBar, DrawsAndClearsItsLine) {
  std::ostringstream out;
  std::atomic<uint64_t> done{3}, total{4};
  { ProgressBar bar(out, done, total); }
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("\r[##################------]  75%  3 B / 4 B")) << ::testing::PrintToString(text);
  EXPECT_TRUE(text.ends_with("\r")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace norv::publish
