/*
 * Turns the environment's choice of binary into spawn options and forwards the calls to the
 * process they describe, throwing where a test could not go on: when no binary is set or a write
 * fails.
 */
#include "support/tool_process.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace mivex::test {
namespace {

SpawnOptions toolOptions(const std::map<std::string, std::string>& extraEnv) {
  const char* bin = std::getenv("MIVEX_AUDIO_BIN");
  if (!bin) throw std::runtime_error("MIVEX_AUDIO_BIN is not set");
  SpawnOptions options{{bin}};
  for (const auto& [name, value] : extraEnv) options.setEnv.push_back(name + "=" + value);
  return options;
}

}  // namespace

ToolProcess::ToolProcess(const std::map<std::string, std::string>& extraEnv)
    : process_(toolOptions(extraEnv)) {}

void ToolProcess::send(std::string_view text) {
  if (!process_.write(text)) throw std::runtime_error("write to the tool failed");
}

void ToolProcess::closeStdin() {
  process_.closeInput();
}

void ToolProcess::closeStderr() {
  process_.closeError();
}

void ToolProcess::signal(int sig) {
  process_.signal(sig);
}

bool ToolProcess::waitForLine(const std::string& line, std::chrono::milliseconds limit) {
  return process_.readUntil(
      [&] {
        // The search covers every complete line collected so far, so a line read during an earlier
        // call still counts.
        const auto lines = stderrLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit);
}

int ToolProcess::waitForExit(std::chrono::milliseconds limit) {
  // The value is a raw wait status, to be decoded with WIFEXITED and WEXITSTATUS: a plain exit
  // with code 1 shows as 256.
  return process_.waitForExit(limit).value_or(-1);
}

}  // namespace mivex::test
