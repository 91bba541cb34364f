// The audio tool's command line: what each argument asks for, what it prints,
// and the built program answering it.
#include "core/program_arguments.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "doubles/fake_platform.h"
#include "mivex_version.h"
#include "test-support/spawned_process.h"

namespace mivex {
namespace {

struct ParseCase {
  // Left empty for a run without arguments, the one case here that yields ProgramRequest::run.
  std::vector<const char*> arguments;  // after the program name
  ProgramRequest request;
};

class ParseProgramArguments : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseProgramArguments, NamesTheRequest) {
  // Index 0 holds the program name, as in main, so a case's arguments start at index 1. No null
  // pointer follows the last one, so the parser has to go by the count.
  std::vector<const char*> argv = {"mivex-audio-capture"};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  EXPECT_EQ(parseProgramArguments(static_cast<int>(argv.size()), argv.data()), GetParam().request);
}

// Options match only as whole words and only alone: a short form, an attached value, an empty
// string or a second valid option all turn the request into usage.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseProgramArguments,
    testing::Values(ParseCase{{}, ProgramRequest::run}, ParseCase{{"--help"}, ProgramRequest::help},
                    ParseCase{{"--version"}, ProgramRequest::version},
                    ParseCase{{"--list-devices"}, ProgramRequest::listDevices},
                    ParseCase{{"START"}, ProgramRequest::usage},
                    ParseCase{{""}, ProgramRequest::usage},
                    ParseCase{{"-h"}, ProgramRequest::usage},
                    ParseCase{{"--help=1"}, ProgramRequest::usage},
                    ParseCase{{"--help", "--version"}, ProgramRequest::usage}));

TEST(TextReply, HelpAndVersionGoToStandardOutputUsageToStandardError) {
  const std::string usage = "usage: mivex-audio-capture [--help | --version | --list-devices]\n";
  ProgramReply help = textReply(ProgramRequest::help);
  // rfind with position 0 can match only at the start, so this checks that the help begins with
  // the usage line and leaves the text after it free.
  EXPECT_EQ(help.out.rfind(usage, 0), 0u);
  EXPECT_NE(help.out.find("mivex-audio-capture(1)"), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  ProgramReply version = textReply(ProgramRequest::version);
  EXPECT_EQ(version.out, std::string("mivex-audio-capture ") + MIVEX_VERSION + "\n");
  EXPECT_EQ(version.status, 0);

  // Usage is the reply to a wrong command line, so standard output stays empty for whoever parses
  // it. Status 2 keeps it apart from the 1 of a failed device listing.
  ProgramReply wrong = textReply(ProgramRequest::usage);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, usage);
  EXPECT_EQ(wrong.status, 2);
}

TEST(DeviceListingLine, EscapesTextAndWritesNumbersAndFlagsBare) {
  // The description holds real quote and tab characters. The expected raw literal spells them as
  // the two-character JSON escapes \" and \t.
  DeviceListing mic{
      DeviceListing::Kind::source, "alsa_input.usb", "USB \"Headset\"\tMic", 44100, 1, true, false};
  DeviceListing monitor{
      DeviceListing::Kind::source, "out.monitor", "Monitor of Out", 48000, 2, false, true};
  // A rate and channel count of 0 are still written, so every line carries the same keys in the
  // same order, and the ü passes through as UTF-8 instead of being escaped.
  DeviceListing sink{DeviceListing::Kind::sink, "out", "Büro", 0, 0, false, false};
  // The line feed sits in an ordinary literal because a raw one would hold a backslash and an n
  // instead.
  EXPECT_EQ(deviceListingLine(mic),
            R"({"kind":"source","name":"alsa_input.usb","description":"USB \"Headset\"\tMic",)"
            R"("rate":44100,"channels":1,"default":true,"monitor":false})"
            "\n");
  EXPECT_EQ(deviceListingLine(monitor),
            R"({"kind":"source","name":"out.monitor","description":"Monitor of Out",)"
            R"("rate":48000,"channels":2,"default":false,"monitor":true})"
            "\n");
  EXPECT_EQ(deviceListingLine(sink), R"({"kind":"sink","name":"out","description":"Büro",)"
                                     R"("rate":0,"channels":0,"default":false,"monitor":false})"
                                     "\n");
}

// A platform whose device listing the test scripts: it gives a copy of devices, or fails with the
// text in failure when that is set.
class ListingPlatform : public test::FakePlatform {
 public:
  std::optional<std::vector<DeviceListing>> listDevices(PlatformError& error) override {
    // A set failure wins over devices. The empty optional means the listing failed, which differs
    // from an empty vector, a listing that worked and found nothing.
    if (failure) {
      error.description = *failure;
      return std::nullopt;
    }
    return devices;
  }
  std::vector<DeviceListing> devices;
  std::optional<std::string> failure;
};

TEST(ListDevicesReply, OneLinePerDeviceInTheOrderGiven) {
  ListingPlatform platform;
  // The sink "b" stands before the source "a", so a reply that sorted by name would fail the
  // comparison.
  platform.devices = {{DeviceListing::Kind::sink, "b", "B", 48000, 2, true, false},
                      {DeviceListing::Kind::source, "a", "A", 16000, 1, false, false}};
  ProgramReply reply = listDevicesReply(platform);
  EXPECT_EQ(reply.out,
            deviceListingLine(platform.devices[0]) + deviceListingLine(platform.devices[1]));
  EXPECT_EQ(reply.err, "");
  EXPECT_EQ(reply.status, 0);

  // No devices is still a success: empty output and status 0, not the error path.
  platform.devices.clear();
  reply = listDevicesReply(platform);
  EXPECT_EQ(reply.out, "");
  EXPECT_EQ(reply.status, 0);
}

// The platform's description is placed after a fixed prefix and ended with a line feed. Nothing
// goes to standard output, so a reader there never sees half a listing.
TEST(ListDevicesReply, FailureIsOnePlainLineOnStandardErrorAndStatus1) {
  ListingPlatform platform;
  platform.failure = "Connection refused";
  ProgramReply reply = listDevicesReply(platform);
  EXPECT_EQ(reply.out, "");
  EXPECT_EQ(reply.err, "mivex-audio-capture: cannot list the audio devices: Connection refused\n");
  EXPECT_EQ(reply.status, 1);
}

struct ToolRun {
  std::string out, err;
  // Stays -1 unless the tool exited by itself, a value no real exit status can have, as those run
  // from 0 to 255.
  int status = -1;
};

// The built tool with `arguments`, its standard input at its end.
ToolRun runTool(std::vector<std::string> arguments, const char* backend = nullptr) {
  const char* bin = std::getenv("MIVEX_AUDIO_BIN");
  // ADD_FAILURE records the failure without returning. The ASSERT macros return void and so would
  // not compile in a function that returns a ToolRun.
  if (!bin) ADD_FAILURE() << "MIVEX_AUDIO_BIN is not set";
  arguments.insert(arguments.begin(), bin ? bin : "mivex-audio-capture");
  test::SpawnOptions options{.argv = std::move(arguments)};
  if (backend) options.setEnv.push_back(std::string("MIVEX_AUDIO_BACKEND=") + backend);
  test::SpawnedProcess tool(options);
  tool.closeInput();
  ToolRun run;
  auto status = tool.waitForExit(std::chrono::seconds(20));
  // No status after the 20 second wait, or an end by signal, both become -1. WEXITSTATUS has a
  // meaning only once WIFEXITED holds, hence the order of the checks.
  run.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  run.out = tool.output();
  run.err = tool.error();
  return run;
}

TEST(AudioToolArguments, TheProgramPrintsTheRepliesAndEndsWithTheirStatus) {
  struct Case {
    std::vector<std::string> arguments;
    ProgramReply expected;
  };
  // Expected replies come from textReply, whose wording is pinned above, so these cases check only
  // that the program prints the right text on the right stream and ends with its status.
  const Case cases[] = {{{"--help"}, textReply(ProgramRequest::help)},
                        {{"--version"}, textReply(ProgramRequest::version)},
                        {{"START"}, textReply(ProgramRequest::usage)},
                        {{"--version", "--help"}, textReply(ProgramRequest::usage)}};
  for (const Case& c : cases) {
    ToolRun run = runTool(c.arguments);
    // The first argument labels a failure, so every case needs at least one.
    EXPECT_EQ(run.out, c.expected.out) << c.arguments[0];
    EXPECT_EQ(run.err, c.expected.err) << c.arguments[0];
    EXPECT_EQ(run.status, c.expected.status) << c.arguments[0];
  }
}

// The backend is chosen through the child's environment, so the result does not depend on the
// audio devices of the machine running the test.
TEST(AudioToolArguments, ListingWithoutDevicesFailsWithStatus1) {
  ToolRun run = runTool({"--list-devices"}, "none");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "mivex-audio-capture: cannot list the audio devices: no audio devices on this "
            "system\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace mivex
