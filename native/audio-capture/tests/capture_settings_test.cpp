#include "core/capture_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "support/captured_streams.h"

namespace mivex {
namespace {

using Lines = std::vector<std::string>;

const char* const kSwitches[] = {"MIVEX_AUDIO_MIC_ONLY",    "MIVEX_AUDIO_SYSTEM_ONLY",
                                 "MIVEX_AUDIO_ECHO_CANCEL", "MIVEX_RECORD_DIR",
                                 "MIVEX_AUDIO_OUTPUT",      "MIVEX_AUDIO_TAIL_MS"};

class CaptureSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSwitches) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

std::string ignored(const std::string& setting, const char* applies) {
  return R"({"type":"warn","msg":"setting_ignored )" + setting +
         ": not 1/0, true/false, yes/no or on/off; " + applies + R"( applies"})";
}

TEST(ParseSwitch, TakesTheFourPairsInAnyCaseAndNothingElse) {
  for (const char* on : {"1", "true", "TRUE", "Yes", "on", "oN"}) EXPECT_EQ(parseSwitch(on), true);
  for (const char* off : {"0", "false", "No", "OFF"}) EXPECT_EQ(parseSwitch(off), false);
  for (const char* neither : {"", "2", "01", "1 ", " on", "enabled", "y", "t", "onn"})
    EXPECT_EQ(parseSwitch(neither), std::nullopt) << neither;
}

TEST_F(CaptureSettingsTest, EnvironmentSwitchesWarnOfWhatIsNoSwitch) {
  struct Case {
    const char* micOnly;
    const char* systemOnly;
    const char* echo;
    CaptureMode mode;
    bool echoCancel;
    Lines lines;
  };
  const Case cases[] = {
      {"true", "yes", "On", CaptureMode::micOnly, true, {}},
      {"no", "YES", "0", CaptureMode::systemOnly, false, {}},
      {"", "", "", CaptureMode::both, false, {}},
      {"maybe",
       "1",
       "enabled",
       CaptureMode::systemOnly,
       false,
       {ignored("MIVEX_AUDIO_MIC_ONLY=maybe", "off"),
        ignored("MIVEX_AUDIO_ECHO_CANCEL=enabled", "off")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.micOnly) + "/" + c.systemOnly + "/" + c.echo);
    setenv("MIVEX_AUDIO_MIC_ONLY", c.micOnly, 1);
    setenv("MIVEX_AUDIO_SYSTEM_ONLY", c.systemOnly, 1);
    setenv("MIVEX_AUDIO_ECHO_CANCEL", c.echo, 1);
    test::CapturedStreams streams;
    const CaptureSettings settings = captureSettingsFromEnvironment();
    EXPECT_EQ(settings.mode, c.mode);
    EXPECT_EQ(settings.echoCancel, c.echoCancel);
    EXPECT_EQ(streams.stderrLines(), c.lines);
  }
}

StartSettings parsed(std::string_view text) {
  auto start = StartSettings::parse(text);
  if (auto* error = std::get_if<std::string>(&start)) ADD_FAILURE() << text << ": " << *error;
  return std::get_if<StartSettings>(&start) ? std::get<StartSettings>(start) : StartSettings{};
}

TEST_F(CaptureSettingsTest, OutputLayoutFromTheEnvironmentIsMixUnlessTracks) {
  const std::tuple<const char*, OutputLayout, Lines> cases[] = {
      {"", OutputLayout::mix, {}},
      {"mix", OutputLayout::mix, {}},
      {"Tracks", OutputLayout::tracks, {}},
      {"stereo",
       OutputLayout::mix,
       {R"({"type":"warn","msg":"setting_ignored MIVEX_AUDIO_OUTPUT=stereo: not mix or tracks; mix applies"})"}},
  };
  for (const auto& [value, layout, lines] : cases) {
    SCOPED_TRACE(value);
    setenv("MIVEX_AUDIO_OUTPUT", value, 1);
    test::CapturedStreams streams;
    EXPECT_EQ(captureSettingsFromEnvironment().output, layout);
    EXPECT_EQ(streams.stderrLines(), lines);
  }
  CaptureSettings environment;
  environment.output = OutputLayout::tracks;
  EXPECT_EQ(parsed("").over(environment).output, OutputLayout::tracks);
  EXPECT_EQ(parsed("OUTPUT=Mix").over(environment).output, OutputLayout::mix);
  EXPECT_EQ(parsed("output=tracks").over({}).output, OutputLayout::tracks);
}

TEST_F(CaptureSettingsTest, StartSettingsOverrideTheEnvironmentAndKeepTheirBytes) {
  const CaptureSettings environment{CaptureMode::micOnly, true, "/env/dir", "env-mic", "env-sink"};
  test::CapturedStreams streams;
  const CaptureSettings plain = parsed("").over(environment);
  EXPECT_EQ(plain.mode, CaptureMode::micOnly);
  EXPECT_TRUE(plain.echoCancel);
  EXPECT_EQ(plain.recordDir, "/env/dir");
  EXPECT_EQ(plain.micDevice, "env-mic");
  EXPECT_EQ(plain.systemDevice, "env-sink");

  const CaptureSettings all = parsed(
                                  "MIC=\"USB Mic \\\"2\\\"\" System=alsa_output.Pci "
                                  "record_dir=\"/tmp/My Dir\" Echo_Cancel=OFF mode=Default")
                                  .over(environment);
  EXPECT_EQ(all.mode, CaptureMode::both);
  EXPECT_FALSE(all.echoCancel);
  EXPECT_EQ(all.recordDir, "/tmp/My Dir");
  EXPECT_EQ(all.micDevice, "USB Mic \"2\"");
  EXPECT_EQ(all.systemDevice, "alsa_output.Pci");

  // An empty record_dir records nothing this time; an empty echo_cancel leaves the environment's.
  const CaptureSettings empty =
      parsed("record_dir= echo_cancel=\"\" mode=SYSTEM_ONLY").over(environment);
  EXPECT_EQ(empty.recordDir, "");
  EXPECT_TRUE(empty.echoCancel);
  EXPECT_EQ(empty.mode, CaptureMode::systemOnly);
  EXPECT_EQ(streams.stderrLines(), Lines{});
}

TEST_F(CaptureSettingsTest, AStartSwitchThatIsNoSwitchWarnsAndTheEnvironmentsApplies) {
  const StartSettings start = parsed("echo_cancel=maybe");
  for (bool fromEnvironment : {false, true}) {
    CaptureSettings environment;
    environment.echoCancel = fromEnvironment;
    test::CapturedStreams streams;
    EXPECT_EQ(start.over(environment).echoCancel, fromEnvironment);
    EXPECT_EQ(streams.stderrLines(),
              Lines{ignored("echo_cancel=maybe", fromEnvironment ? "on" : "off")});
  }
}

TEST_F(CaptureSettingsTest, TheTailTakesWholeMillisecondsUpToItsBound) {
  struct Case {
    const char* value;
    int64_t ms;
    bool warned;
  };
  const Case cases[] = {{"", 0, false},      {"0", 0, false},
                        {"300", 300, false}, {"2000", 2000, false},
                        {"2001", 0, true},   {"99999999999999999999", 0, true},
                        {"-5", 0, true},     {"300ms", 0, true},
                        {" 300", 0, true},   {"1.5", 0, true}};
  for (const Case& c : cases) {
    setenv("MIVEX_AUDIO_TAIL_MS", c.value, 1);
    test::CapturedStreams streams;
    EXPECT_EQ(captureSettingsFromEnvironment().tail.count(), c.ms) << c.value;
    const Lines warned = {R"({"type":"warn","msg":"setting_ignored MIVEX_AUDIO_TAIL_MS=)" +
                          std::string(c.value) +
                          R"(: not a whole number from 0 to 2000; 0 applies"})"};
    EXPECT_EQ(streams.stderrLines(), c.warned ? warned : Lines{}) << c.value;
  }
}

// 20 ms only where a feature needs the system audio in time with the microphone.
TEST(FragmentMsFor, TwentyForTheCancellerAndForTwoTracksOfBothSourcesElseForty) {
  using M = CaptureMode;
  using O = OutputLayout;
  const std::tuple<M, bool, O, uint32_t> cases[] = {
      {M::both, false, O::mix, 40},      {M::both, true, O::mix, 20},
      {M::both, false, O::tracks, 20},   {M::micOnly, false, O::mix, 40},
      {M::micOnly, true, O::mix, 20},    {M::micOnly, false, O::tracks, 40},
      {M::systemOnly, true, O::mix, 40}, {M::systemOnly, false, O::tracks, 40},
  };
  for (const auto& [mode, echo, output, ms] : cases) {
    CaptureSettings settings;
    settings.mode = mode;
    settings.echoCancel = echo;
    settings.output = output;
    EXPECT_EQ(fragmentMsFor(settings), ms)
        << static_cast<int>(mode) << " echo " << echo << " tracks " << (output == O::tracks);
  }
}

TEST(StartSettings, AnUnusableSettingIsNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo=1", "unknown setting foo"},
      {"mic=a Bogus=\"x y\"", "unknown setting Bogus"},
      {"now", "unknown setting now"},
      {"mic", "no value for mic (mic=…)"},
      {"mode=weird", "unknown value mode=weird"},
      {"mode=", "unknown value mode="},
      {"mode=mic-only", "unknown value mode=mic-only"},
      {"output=stereo", "unknown value output=stereo"},
      {"output=tracks Output=mix", "Output given twice"},
      {"mic=a MIC=b", "MIC given twice"},
      {"system=\"no end", "unclosed quote in system=\"no end"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto start = StartSettings::parse(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(start));
    EXPECT_EQ(std::get<std::string>(start), why);
  }
}

}  // namespace
}  // namespace mivex
