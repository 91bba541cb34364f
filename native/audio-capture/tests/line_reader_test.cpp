#include "core/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mivex {
namespace {

// A file, not a pipe, so that input longer than a pipe's buffer needs no writer thread.
std::vector<std::string> readAllLines(const std::string& input) {
  FILE* file = tmpfile();
  fwrite(input.data(), 1, input.size(), file);
  fflush(file);
  lseek(fileno(file), 0, SEEK_SET);
  LineReader reader(fileno(file));
  std::vector<std::string> lines;
  while (auto line = reader.readLine()) lines.push_back(*line);
  fclose(file);
  return lines;
}

TEST(LineReader, SplitsOnLineFeedAndDropsOneCarriageReturn) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(readAllLines(""), Lines{});
  EXPECT_EQ(readAllLines("START\n"), Lines{"START"});
  EXPECT_EQ(readAllLines("START\r\nSTOP\n"), (Lines{"START", "STOP"}));
  EXPECT_EQ(readAllLines("a\r\r\n"), Lines{"a\r"});
  EXPECT_EQ(readAllLines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(readAllLines("STOP\nQUIT"), (Lines{"STOP", "QUIT"}));
}

TEST(LineReader, LongLinesSpanManyReads) {
  std::string longLine(100000, 'x');
  EXPECT_EQ(readAllLines(longLine + "\nSTOP\n"), (std::vector<std::string>{longLine, "STOP"}));
}

}  // namespace
}  // namespace mivex
