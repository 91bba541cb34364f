// A host that sends one endless line: the tool keeps a bounded part, answers it,
// and goes on reading commands.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/command_text.h"
#include "json_line.h"
#include "support/tool_process.h"

namespace mivex {
namespace {

using test::ToolProcess;

const std::string kReady = "{\"type\":\"status\",\"msg\":\"ready\"}";
// No device puts out no PCM.
const std::string kStarted =
    "{\"type\":\"status\",\"msg\":\"capture_started\",\"pcm_offset\":0,\"echo_cancel\":false,"
    "\"mode\":\"default\",\"channels\":1}";
constexpr size_t kLineBytes = size_t{1} << 30;
// The kernel reports the peak in kB. A sanitizer's shadow memory and quarantine add a
// fixed amount of their own; a line kept whole would still pass any of these by far.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakLimitKb = 96 * 1024;
#else
constexpr long kPeakLimitKb = 32 * 1024;
#endif

long peakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "VmHWM:") {
      long kb = -1;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

// Streams the line in pieces; it is never held whole.
void sendLongLine(ToolProcess& tool) {
  const std::string piece(1 << 20, 'x');
  for (size_t sent = 0; sent < kLineBytes; sent += piece.size()) tool.send(piece);
}

// The kept text, echoed in a line cut to kMaxLineBytes (its line feed included).
std::string keptWarning() {
  const std::string start = "{\"type\":\"warn\",\"msg\":\"Unknown command: ";
  const std::string end = "\u2026\"}";
  return start + std::string(kMaxLineBytes - 1 - start.size() - end.size(), 'X') + end;
}

std::map<std::string, std::string> noDeviceEnv() {
  return {{"MIVEX_AUDIO_BACKEND", "none"}, {"MIVEX_RECORD_DIR", ""}};
}

TEST(LongCommandLine, GibibyteLineWithLineFeedIsAnsweredInBoundedMemoryAndStartStillWorks) {
  ToolProcess tool(noDeviceEnv());
  ASSERT_TRUE(tool.waitForLine(kReady));
  sendLongLine(tool);
  tool.send("\nSTART\n");
  ASSERT_TRUE(tool.waitForLine(kStarted, std::chrono::seconds(30))) << tool.stderrText().size();
  EXPECT_LT(peakResidentKb(tool.pid()), kPeakLimitKb);
  tool.send("QUIT\n");
  const int status = tool.waitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = tool.stderrLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], keptWarning());
}

TEST(LongCommandLine, GibibyteLineEndedByEndOfInputIsAnsweredInBoundedMemory) {
  ToolProcess tool(noDeviceEnv());
  ASSERT_TRUE(tool.waitForLine(kReady));
  sendLongLine(tool);
  // All but what the pipe still holds has been read.
  EXPECT_LT(peakResidentKb(tool.pid()), kPeakLimitKb);
  tool.closeStdin();
  const int status = tool.waitForExit(std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(tool.stderrLines(), (std::vector<std::string>{kReady, keptWarning()}));
}

}  // namespace
}  // namespace mivex
