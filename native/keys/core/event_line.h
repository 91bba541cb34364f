#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace mivex {

// One member's value: a JSON string, or a whole number written as a JSON number.
class EventValue {
 public:
  EventValue(std::string text) : text_(std::move(text)) {}
  EventValue(const char* text) : text_(text) {}
  EventValue(int64_t number) : text_(std::to_string(number)), number_(true) {}

  bool isNumber() const { return number_; }
  // The string, or the number's decimal text.
  const std::string& text() const { return text_; }
  operator const std::string&() const { return text_; }
  bool operator==(const EventValue&) const = default;
  bool operator==(const char* text) const { return !number_ && text_ == text; }
  bool operator==(const std::string& text) const { return !number_ && text_ == text; }

 private:
  std::string text_;
  bool number_ = false;
};

// One event line: a JSON object of string or number members.
using EventLine = std::map<std::string, EventValue>;

// Compact JSON text of the line with its line feed, members in key order, built as
// every status line is (JsonLine): non-ASCII characters stay UTF-8, each ill-formed
// sequence becomes U+FFFD, and the line fits one atomic pipe write.
std::string formatEventLine(const EventLine& line);

// Writes the line to fd whole, waiting for room; failures are dropped silently.
// For the lines written before the event loop runs; the loop writes through LineOutput.
void emitTo(int fd, const EventLine& line);
// Writes the line on standard output.
void emit(const EventLine& line);

}  // namespace mivex
