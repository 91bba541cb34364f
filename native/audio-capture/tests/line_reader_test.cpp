/*
 * Checks how LineReader cuts a byte stream into lines: where a line ends, which carriage return is
 * dropped, and what is left of a line longer than the limit. Each test passes its input through
 * readAllLines, which puts it in a temporary file, reads the descriptor until readLine gives
 * nothing, and returns the lines for comparison. The default limit of 1 MiB is well above the
 * lines of the first two tests; the other two pass small limits.
 */
#include "core/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mivex {
namespace {

using Lines = std::vector<std::string>;

// A file, not a pipe, so that input longer than a pipe's buffer needs no writer thread.
Lines readAllLines(const std::string& input, size_t maxLineBytes = 1 << 20) {
  FILE* file = tmpfile();
  fwrite(input.data(), 1, input.size(), file);
  // The reader works on the descriptor, so stdio's buffer must be written out first; that write
  // leaves the file offset at the end, hence the seek back.
  fflush(file);
  lseek(fileno(file), 0, SEEK_SET);
  LineReader reader(fileno(file), maxLineBytes);
  Lines lines;
  while (auto line = reader.readLine()) lines.push_back(*line);
  fclose(file);
  return lines;
}

TEST(LineReader, SplitsOnLineFeedAndDropsOneCarriageReturn) {
  EXPECT_EQ(readAllLines(""), Lines{});
  EXPECT_EQ(readAllLines("START\n"), Lines{"START"});
  EXPECT_EQ(readAllLines("START\r\nSTOP\n"), (Lines{"START", "STOP"}));
  EXPECT_EQ(readAllLines("a\r\r\n"), Lines{"a\r"});
  EXPECT_EQ(readAllLines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(readAllLines("STOP\nQUIT"), (Lines{"STOP", "QUIT"}));
}

TEST(LineReader, LongLinesSpanManyReads) {
  std::string longLine(300000, 'x');
  EXPECT_EQ(readAllLines(longLine + "\nSTOP\n"), (Lines{longLine, "STOP"}));
}

TEST(LineReader, LongerLinesKeepTheirFirstBytesAndTheNextLineIsWhole) {
  struct Case {
    std::string input;
    Lines lines;
  };
  // The limit is 4 bytes. In "abcd\r\n" the carriage return is the fifth byte, yet the line still
  // comes out whole.
  const Case cases[] = {
      {"abcd\nSTOP\n", {"abcd", "STOP"}},
      {"abcd\r\nSTOP\n", {"abcd", "STOP"}},
      {"abcde\nSTOP\n", {"abcd", "STOP"}},
      {"abcde\r\nSTOP\n", {"abcd", "STOP"}},
      {"abc\r\r\n", {"abc\r"}},
      {"abcdefgh", {"abcd"}},
      // A sequence across the limit is dropped whole; complete ones are kept.
      {"ab\xC3\xA9\xC3\xA9\n", {"ab\xC3\xA9"}},
      {"abc\xC3\xA9\n", {"abc"}},
      {"a\xE2\x82\xAC\n", {"a\xE2\x82\xAC"}},
      {"ab\xE2\x82\xAC\n", {"ab"}},
      {"\xF0\x9F\x8E\xB5z\n", {"\xF0\x9F\x8E\xB5"}},
      {"a\xF0\x9F\x8E\xB5\n", {"a"}},
      // Ill-formed bytes are kept as they are, to become U+FFFD like any others.
      {"abc\x80\x80\n", {"abc\x80"}},
      {"\x80\x80\x80\x80\x80\n", {"\x80\x80\x80\x80"}},
      {"abcd\x80\n", {"abcd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(readAllLines(c.input, 4), c.lines);
  }
}

TEST(LineReader, DiscardedPartsSpanManyReads) {
  // The first line runs 1 MiB past the limit, the second a single byte.
  const std::string kept(1000, 'k');
  const std::string input = kept + std::string(1 << 20, 'd') + "\n" + kept + "d\nSTOP";
  EXPECT_EQ(readAllLines(input, kept.size()), (Lines{kept, kept, "STOP"}));
}

}  // namespace
}  // namespace mivex
