/*
 * Captures printed text in a string and compares it byte for byte, carriage returns, blanks and
 * backspaces included.
 */
#include "common/console_out.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

class ConsoleOut : public ::testing::Test {
 protected:
  ConsoleOut() {
    setOutputForTesting([this](std::string_view text) { out_ += text; });
  }
  // The sink holds this fixture's address and both overrides outlive the test, so they are undone
  // before out_ goes away.
  ~ConsoleOut() override {
    setOutputForTesting(nullptr);
    setTerminalForTesting(std::nullopt);
  }
  std::string out_;
};

TEST_F(ConsoleOut, TransientLineIsRewrittenInPlaceAndErased) {
  setTerminalForTesting(true);
  {
    TransientLine line;
    EXPECT_TRUE(line.enabled());
    line.show("Checking files: 1/10");
    line.show("Checking files: 10/10");
    // The line shows 21 characters and "Done" has 4, hence 17 blanks and 17 backspaces.
    line.show("Done");
  }
  // Shorter texts blank out the rest of the longer one; the destructor erases the line.
  EXPECT_EQ(out_,
            "\rChecking files: 1/10"
            "\rChecking files: 10/10"
            "\rDone" +
                std::string(17, ' ') + std::string(17, '\b') + "\r    \r");
}

TEST_F(ConsoleOut, TransientLineOnAPipePrintsNothing) {
  setTerminalForTesting(false);
  {
    TransientLine line;
    line.show("Checking files: 1/10");
    line.clear();
  }
  printLine({"a", "b"});
  EXPECT_EQ(out_, "a b\n");
}

TEST_F(ConsoleOut, WidthCountsCharactersNotBytes) {
  TransientLine line(true);
  // Four characters of three bytes each: clearing must write 4 blanks, not 12.
  line.show("檢查檔案");
  line.clear();
  EXPECT_EQ(out_, "\r檢查檔案\r    \r");
}

}  // namespace
}  // namespace norv
