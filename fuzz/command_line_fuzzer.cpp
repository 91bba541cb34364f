// Command lines as a host may send them: each line the reader keeps decodes,
// trims and upper-cases into text that is valid UTF-8, and its warning is one
// JSON line that says exactly that text.
#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/command_text.h"
#include "core/line_reader.h"
#include "core/status_log.h"
#include "json_text.h"

namespace mivex::fuzz {
namespace {

const int savedStderr = dup(STDERR_FILENO);

// Standard error is the target's own again for the report of a failure.
void require(bool holds) {
  if (holds) return;
  dup2(savedStderr, STDERR_FILENO);
  std::abort();
}

// What fits a pipe's buffer needs no writer thread.
constexpr size_t kPipeBytes = 64 * 1024;

struct Pipe {
  Pipe() { require(pipe(fds) == 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void closeWriteEnd() {
    close(fds[1]);
    fds[1] = -1;
  }
  int fds[2];
};

// Standard error on a pipe while it lives, for the lines log() writes.
struct CapturedStderr {
  CapturedStderr() { dup2(pipe.fds[1], STDERR_FILENO); }
  ~CapturedStderr() { dup2(savedStderr, STDERR_FILENO); }
  Pipe pipe;
};

// What log() writes on standard error for msg.
std::string statusLineOf(const std::string& msg, CapturedStderr& captured) {
  log("warn", msg);
  static char line[kPipeBytes];
  const ssize_t n = read(captured.pipe.fds[0], line, sizeof line);
  require(n > 0);
  return std::string(line, static_cast<size_t>(n));
}

// REQUIRES: text is valid UTF-8.
bool hasWhiteSpaceAtAnEnd(const std::string& text) {
  std::vector<UChar32> codePoints;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    U8_NEXT(bytes, i, text.size(), c);
    codePoints.push_back(c);
  }
  return !codePoints.empty() &&
         (u_isUWhiteSpace(codePoints.front()) || u_isUWhiteSpace(codePoints.back()));
}

// REQUIRES: text is valid UTF-8. START, then white space and more.
bool isStartWithSettings(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, text.size(), c);
    if (u_isUWhiteSpace(c)) return text.substr(0, at) == "START";
  }
  return false;
}

bool containsReplacement(std::string_view text) {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

void checkCommand(const std::string& line, CapturedStderr& captured) {
  const ParsedCommand parsed = parseCommand(line);
  require(isValidUtf8(parsed.text));
  require(!hasWhiteSpaceAtAnEnd(parsed.text));
  // U+FFFD stands for ill-formed input and nothing else.
  require(containsReplacement(parsed.text) == (!isValidUtf8(line) || containsReplacement(line)));
  const bool withSettings = isStartWithSettings(parsed.text);
  const bool isCommand = parsed.text == "START" || parsed.text == "STOP" || parsed.text == "QUIT" ||
                         parsed.text == "DEVICES" || withSettings;
  require(isCommand == (parsed.command != Command::unknown));
  // The settings are the line's own bytes, and splitting them never fails but on a quote.
  require(withSettings == !parsed.settings.empty());
  require(line.find(parsed.settings) != std::string::npos);
  const auto split = splitSettings(parsed.settings);
  if (const auto* settings = std::get_if<std::vector<CommandSetting>>(&split))
    for (const auto& setting : *settings) require(!setting.key.empty() || setting.value);
  if (isCommand) return;
  const std::string msg = "Unknown command: " + parsed.text;
  const auto status = parseStatusLine(statusLineOf(msg, captured));
  require(status && status->type == "warn" && status->msg == msg);
}

// The lines as the input holds them, each with its line feed's presence.
std::vector<std::pair<std::string, bool>> splitLines(std::string_view input) {
  std::vector<std::pair<std::string, bool>> lines;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    lines.emplace_back(input.substr(0, end), end != std::string_view::npos);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return lines;
}

}  // namespace
}  // namespace mivex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mivex::fuzz;
  FuzzedDataProvider input(data, size);
  const size_t limit = input.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string text = input.ConsumeRemainingBytesAsString();
  if (text.size() > kPipeBytes) return 0;
  Pipe stream;
  require(write(stream.fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  stream.closeWriteEnd();
  mivex::LineReader reader(stream.fds[0], limit);
  CapturedStderr captured;
  for (auto [sent, lineFeed] : splitLines(text)) {
    if (lineFeed && !sent.empty() && sent.back() == '\r') sent.pop_back();
    const auto kept = reader.readLine();
    require(kept.has_value());
    if (sent.size() <= limit) {
      require(*kept == sent);
    } else {
      // Cut only to drop a sequence running across the limit.
      require(kept->size() <= limit && kept->size() + 3 >= limit);
      require(sent.compare(0, kept->size(), *kept) == 0);
    }
    checkCommand(*kept, captured);
  }
  require(!reader.readLine());
  return 0;
}
