// Command lines as a host may send them: each line the reader keeps decodes,
// trims and upper-cases into text that is valid UTF-8, and its warning is one
// JSON line that says exactly that text.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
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

void require(bool holds) {
  if (!holds) std::abort();
}

// A file in memory standing in for a stream.
struct MemoryFile {
  MemoryFile() : fd(memfd_create("fuzz", 0)) { require(fd >= 0); }
  void reset(std::string_view bytes = {}) {
    require(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
    require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    require(lseek(fd, 0, SEEK_SET) == 0);
  }
  std::string contents() const {
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    require(pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    return text;
  }
  int fd;
};

// What log() writes on standard error for msg.
std::string statusLineOf(const std::string& msg) {
  static MemoryFile captured;
  static const int savedStderr = dup(STDERR_FILENO);
  captured.reset();
  dup2(captured.fd, STDERR_FILENO);
  log("warn", msg);
  dup2(savedStderr, STDERR_FILENO);
  return captured.contents();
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

bool containsReplacement(std::string_view text) {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

void checkCommand(const std::string& line) {
  const ParsedCommand parsed = parseCommand(line);
  require(isValidUtf8(parsed.text));
  require(!hasWhiteSpaceAtAnEnd(parsed.text));
  // U+FFFD stands for ill-formed input and nothing else.
  require(containsReplacement(parsed.text) == (!isValidUtf8(line) || containsReplacement(line)));
  const bool isCommand = parsed.text == "START" || parsed.text == "STOP" || parsed.text == "QUIT";
  require(isCommand == (parsed.command != Command::unknown));
  if (isCommand) return;
  const std::string msg = "Unknown command: " + parsed.text;
  const auto status = parseStatusLine(statusLineOf(msg));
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
  static MemoryFile stream;
  stream.reset(text);
  mivex::LineReader reader(stream.fd, limit);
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
    checkCommand(*kept);
  }
  require(!reader.readLine());
  return 0;
}
