// Runs the built tool with the no-device backend and checks what a host sees.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tool_process.h"

namespace mivex {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::ToolProcess;

// The tests compare whole lines byte for byte, so a change of key order, spacing or wording in the
// tool's output has to be made here too.
const std::string kReady = "{\"type\":\"status\",\"msg\":\"ready\"}";
// No device puts out no PCM.
const std::string kStarted =
    "{\"type\":\"status\",\"msg\":\"capture_started\",\"pcm_offset\":0,\"echo_cancel\":false,"
    "\"mode\":\"default\",\"channels\":1}";
const std::string kStopped = "{\"type\":\"status\",\"msg\":\"capture_stopped\",\"pcm_bytes\":0}";
const std::string kQuitting = "{\"type\":\"status\",\"msg\":\"quitting\"}";

// Both sources fail here, yet capture_started still comes last: a START without devices leaves a
// running capture that a later STOP, QUIT or end of input has to stop. System audio is tried first
// and its failure is a warning, while the microphone's is an error.
const Lines kNoDeviceStart = {
    "{\"type\":\"warn\",\"msg\":\"system_audio_start_failed: no audio devices on this system\"}",
    "{\"type\":\"error\",\"msg\":\"Mic start failed: no audio devices on this system\"}", kStarted};

// The backend is assigned, so it replaces whatever the caller passed. The other names go in with
// emplace, which leaves a key that is already there: a test that passes MIVEX_RECORD_DIR keeps its
// directory, and the names it left out become empty.
std::map<std::string, std::string> noDeviceEnv(std::map<std::string, std::string> extra = {}) {
  extra["MIVEX_AUDIO_BACKEND"] = "none";
  for (const char* name : {"MIVEX_RECORD_DIR", "MIVEX_AUDIO_MIC_ONLY", "MIVEX_AUDIO_SYSTEM_ONLY"})
    extra.emplace(name, "");
  return extra;
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// WEXITSTATUS means something only after WIFEXITED holds, hence the order. A tool killed by a
// signal counts as a failure.
bool exitedWithZero(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// No command is sent, so the end of input alone must end the tool. The quitting line is missing
// because it answers QUIT, and standard output stays empty because status lines go to standard
// error.
TEST(AudioToolProcess, ReadyIsTheFirstLineAndEndOfInputEndsTheTool) {
  ToolProcess tool(noDeviceEnv());
  tool.closeStdin();
  EXPECT_TRUE(exitedWithZero(tool.waitForExit()));
  EXPECT_EQ(tool.stderrText(), kReady + "\n");
  EXPECT_EQ(tool.stdoutBytes(), "");
}

TEST(AudioToolProcess, UnknownCommandsWarnAndTheToolKeepsRunning) {
  ToolProcess tool(noDeviceEnv());
  // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
  // the "e" would otherwise become part of it.
  tool.send(
      "\n   \nquit now\nstra\xC3\x9F"
      "e\nsay \"\\\"\nSTOP\nQUIT\n");
  EXPECT_TRUE(exitedWithZero(tool.waitForExit()));
  // The empty line and the line of blanks each give a warning with no name. Commands are echoed in
  // upper case, with the sharp s becoming SS, and quotes and backslashes are escaped for JSON.
  // "quit now" does not count as QUIT, and STOP without a capture prints nothing.
  EXPECT_EQ(
      tool.stderrLines(),
      (Lines{kReady, "{\"type\":\"warn\",\"msg\":\"Unknown command: \"}",
             "{\"type\":\"warn\",\"msg\":\"Unknown command: \"}",
             "{\"type\":\"warn\",\"msg\":\"Unknown command: QUIT NOW\"}",
             "{\"type\":\"warn\",\"msg\":\"Unknown command: STRASSE\"}",
             "{\"type\":\"warn\",\"msg\":\"Unknown command: SAY \\\"\\\\\\\"\"}", kQuitting}));
}

TEST(AudioToolProcess, CommandSequences) {
  struct Case {
    const char* input;
    bool closeInput;
    Lines lines;
  };
  // Between them the cases show that blanks, a carriage return and lower case around a command
  // don't matter, that a second STOP is silent, and that a last line without a newline still runs.
  // End of input stops a running capture but prints no quitting line.
  const Case cases[] = {
      {"QUIT\n", false, {kReady, kQuitting}},
      {" start \r\nQUIT\n", false, concat({{kReady}, kNoDeviceStart, {kStopped, kQuitting}})},
      {"START\nSTART\nSTOP\nSTOP\n", true,
       concat({{kReady},
               kNoDeviceStart,
               {"{\"type\":\"warn\",\"msg\":\"Already capturing\"}", kStopped}})},
      {"START", true, concat({{kReady}, kNoDeviceStart, {kStopped}})},
      // QUIT then the end of input: one stop, one exit.
      {"START\nQUIT\n", true, concat({{kReady}, kNoDeviceStart, {kStopped, kQuitting}})},
      // Commands after QUIT are read but never run.
      {"QUIT\nSTART\n", false, {kReady, kQuitting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ToolProcess tool(noDeviceEnv());
    tool.send(c.input);
    // Where the input stays open, the tool must exit because of QUIT itself and not because its
    // input ended.
    if (c.closeInput) tool.closeStdin();
    EXPECT_TRUE(exitedWithZero(tool.waitForExit()));
    EXPECT_EQ(tool.stderrLines(), c.lines);
  }
}

// The message goes in as it stands, so a caller has to escape it for JSON first, as the unclosed
// quote case below does.
std::string line(const char* type, const std::string& msg) {
  return std::string("{\"type\":\"") + type + "\",\"msg\":\"" + msg + "\"}";
}

std::string startedIn(const std::string& mode, int channels = 1) {
  return "{\"type\":\"status\",\"msg\":\"capture_started\",\"pcm_offset\":0,"
         "\"echo_cancel\":false,\"mode\":\"" +
         mode + "\",\"channels\":" + std::to_string(channels) + "}";
}

// Bad settings start nothing and the next START works; DEVICES and every error line keep
// their place among the other commands' lines.
TEST(AudioToolProcess, StartSettingsAndDevicesRunInTheirTurn) {
  ToolProcess tool(noDeviceEnv({{"MIVEX_AUDIO_VERBOSE", "bla"}}));
  // Setting names and values are accepted in any mix of case. An unknown name or value refuses the
  // START, but a bad switch such as echo_cancel=maybe only warns and the capture goes on with it
  // off. Had a refused START begun a capture, the next one would answer "Already capturing" and
  // the list would differ.
  tool.send(
      "START foo=1\nstart Mode=system_only Output=Tracks\nSTOP\nSTART mode=weird\n DEVICES \n"
      "START output=stereo\nSTART mic=\"a b\nSTART echo_cancel=maybe mode=MIC_ONLY\nQUIT\n");
  EXPECT_TRUE(exitedWithZero(tool.waitForExit()));
  const std::string noDevices = "no audio devices on this system";
  const std::string notASwitch = ": not 1/0, true/false, yes/no or on/off; off applies";
  EXPECT_EQ(
      tool.stderrLines(),
      (Lines{kReady, line("warn", "setting_ignored MIVEX_AUDIO_VERBOSE=bla" + notASwitch),
             line("error", "START: unknown setting foo"), line("status", "system_only_mode"),
             line("warn", "system_audio_start_failed: " + noDevices), startedIn("system_only", 2),
             kStopped, line("error", "START: unknown value mode=weird"),
             line("status", "devices_begin"), line("warn", "devices_failed: " + noDevices),
             line("status", "devices_end"), line("error", "START: unknown value output=stereo"),
             line("error", "START: unclosed quote in mic=\\\"a b"),
             line("warn", "setting_ignored echo_cancel=maybe" + notASwitch),
             line("status", "mic_only_mode"), line("error", "Mic start failed: " + noDevices),
             startedIn("mic_only"), kStopped, kQuitting}));
}

class RecordingProcess : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The directory is removed but not
    // made, so the tool has to create it.
    dir_ =
        fs::temp_directory_path() / ("mivex-process-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void expectFinishedRecordings() {
    for (const char* name : {"mic.wav", "system.wav"}) {
      std::ifstream file(dir_ / name, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), {});
      // With no device no samples arrive, so a finished file is the 44-byte header alone. The size
      // is asserted first because substr(36, 4) throws on a file shorter than 36 bytes.
      ASSERT_EQ(bytes.size(), 44u) << name;
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      EXPECT_EQ(bytes.substr(36, 4), "data");
    }
  }

  fs::path dir_;
};

TEST_F(RecordingProcess, StopSignalsFinishTheRecordingThenEndByTheSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ToolProcess tool(noDeviceEnv({{"MIVEX_RECORD_DIR", dir_.string()}}));
    tool.send("START\n");
    // The signal must meet a running capture. Sent earlier, it could arrive before the recording
    // files exist.
    ASSERT_TRUE(tool.waitForLine(kStarted));
    tool.signal(sig);
    int status = tool.waitForExit();
    // The tool has to die of the signal itself, so that its parent sees the true cause, and not
    // exit with a code. The last line shows that the capture was stopped before that.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(tool.stderrLines().back(), kStopped);
    expectFinishedRecordings();
  }
}

TEST_F(RecordingProcess, HostClosingStandardErrorStopsCaptureAndExits) {
  ToolProcess tool(noDeviceEnv({{"MIVEX_RECORD_DIR", dir_.string()}}));
  tool.send("START\n");
  ASSERT_TRUE(tool.waitForLine(kStarted));
  // From here a write to standard error finds no reader. The exit code of zero below shows that
  // the tool was not killed by SIGPIPE.
  tool.closeStderr();
  tool.send("BYE\n");  // its warning meets the broken pipe
  EXPECT_TRUE(exitedWithZero(tool.waitForExit()));
  expectFinishedRecordings();
}

}  // namespace
}  // namespace mivex
