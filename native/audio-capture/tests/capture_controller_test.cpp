/*
 * Drives CaptureController against a fake platform and compares the lines it writes to standard
 * error, in order, with the exact lines expected. Most tests set environment variables, run START
 * and STOP through the fixture, then ask the fake which streams were opened, started and stopped.
 * One controller serves a whole test, so state carries over from one run to the next. The
 * recording tests also look at the files left in a scratch directory made for each test.
 */
#include "core/capture_controller.h"
#include "core/drop_reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "doubles/fake_platform.h"
#include "support/captured_streams.h"
#include "support/stdout_pcm.h"

namespace mivex {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The message is inserted as it stands, so text with quotes or backslashes must come already
// escaped.
std::string status(const std::string& msg) {
  return "{\"type\":\"status\",\"msg\":\"" + msg + "\"}";
}
// The fake stream keeps no count, so every capture begins at 0 and puts out 0 bytes.
std::string started(const std::string& mode = "default", bool echoCancel = false,
                    int channels = 1) {
  return "{\"type\":\"status\",\"msg\":\"capture_started\",\"pcm_offset\":0,"
         "\"echo_cancel\":" +
         std::string(echoCancel ? "true" : "false") + ",\"mode\":\"" + mode +
         "\",\"channels\":" + std::to_string(channels) + "}";
}
std::string dirFailed(const std::string& msg, const std::string& dir) {
  return "{\"type\":\"warn\",\"msg\":\"" + msg + "\",\"dir\":\"" + dir + "\"}";
}
const std::string kStopped = "{\"type\":\"status\",\"msg\":\"capture_stopped\",\"pcm_bytes\":0}";
std::string warn(const std::string& msg) {
  return "{\"type\":\"warn\",\"msg\":\"" + msg + "\"}";
}

// The fake's monitor names no device description.
const std::string kSystemStarted =
    "{\"type\":\"status\",\"msg\":\"system_started\",\"device\":\"sink-1\"}";

// The two format lines are written before the microphone is started, so they also appear when the
// start fails. The failure test picks them out by index, which ties it to this order.
const Lines kMicStartLines = {
    status("mic_format: 48000.0Hz, 1ch"),
    "{\"type\":\"debug\",\"msg\":\"mic_format_full sampleRate=48000.0 channels=1 commonFormat=1 "
    "interleaved=false\"}",
    status("mic_started")};

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class CaptureControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    // START reads the environment at that moment, so a value from the shell or from an earlier
    // test in the same process would change the mode or begin a recording. Tests can therefore set
    // these names without restoring them.
    for (const char* name : {"MIVEX_RECORD_DIR", "MIVEX_RECORD_NAMING", "MIVEX_AUDIO_MIC_ONLY",
                             "MIVEX_AUDIO_SYSTEM_ONLY"})
      unsetenv(name);
    scratch_ =
        fs::temp_directory_path() / ("mivex-controller-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Runs the commands and returns the lines they wrote on standard error.
  using Command = void (*)(CaptureController&);
  // Standard error is captured just for this call, so the result holds the lines of these commands
  // alone. The commands are plain function pointers, so a lambda passed here cannot capture
  // anything.
  Lines run(std::initializer_list<Command> commands) {
    test::CapturedStreams streams;
    for (auto command : commands) command(controller_);
    return streams.stderrLines();
  }

  // START as the command reader gives it: the environment's settings of the moment.
  static void START(CaptureController& c) { c.start(captureSettingsFromEnvironment()); }
  static void STOP(CaptureController& c) { c.stop(); }

  fs::path scratch_;
  test::FakePlatform platform_;
  test::StdoutPcm pcm_;
  DropReporter drops_;
  // Declared last because it is built from the three members above: they are constructed before it
  // and destroyed after it.
  CaptureController controller_{platform_, pcm_, drops_};
};

TEST_F(CaptureControllerTest, DefaultModeStartsSystemAudioThenMic) {
  EXPECT_EQ(run({START}), concat({{kSystemStarted}, kMicStartLines, {started()}}));
  // Sources stop in the order they started, system audio first, and capture_stopped closes the
  // list.
  EXPECT_EQ(run({STOP}), (Lines{status("system_stopped"), status("mic_stopped"), kStopped}));
  for (SourceKind kind : {SourceKind::monitor, SourceKind::microphone}) {
    const auto opened = platform_.opened(kind);
    // The size is asserted first, since opened[0] on an empty list would be undefined.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->starts, 1);
    EXPECT_EQ(opened[0]->stops, 1);
    EXPECT_TRUE(opened[0]->description.device.empty()) << "the backend picks the device";
  }
}

TEST_F(CaptureControllerTest, ModesFromEnvironment) {
  struct Case {
    const char* micOnly;
    const char* systemOnly;
    Lines startLines;
    Lines stopLines;
  };
  // With both switches set, microphone-only wins and the system-only line does not appear. The
  // last case shows that words such as "true" and "yes" work like "1", and that they follow the
  // same precedence.
  const Case cases[] = {
      {"1",
       nullptr,
       concat({{status("mic_only_mode")}, kMicStartLines, {started("mic_only")}}),
       {status("mic_stopped"), kStopped}},
      {"1",
       "1",
       concat({{status("mic_only_mode")}, kMicStartLines, {started("mic_only")}}),
       {status("mic_stopped"), kStopped}},
      {nullptr,
       "1",
       {status("system_only_mode"), kSystemStarted, started("system_only")},
       {status("system_stopped"), kStopped}},
      {"true",
       "yes",
       concat({{status("mic_only_mode")}, kMicStartLines, {started("mic_only")}}),
       {status("mic_stopped"), kStopped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.micOnly ? c.micOnly : "-") + "/" +
                 (c.systemOnly ? c.systemOnly : "-"));
    // A null pointer in a case stands for a variable that is not set at all, so it must go to
    // unsetenv: setenv needs a real string.
    c.micOnly ? setenv("MIVEX_AUDIO_MIC_ONLY", c.micOnly, 1) : unsetenv("MIVEX_AUDIO_MIC_ONLY");
    c.systemOnly ? setenv("MIVEX_AUDIO_SYSTEM_ONLY", c.systemOnly, 1)
                 : unsetenv("MIVEX_AUDIO_SYSTEM_ONLY");
    // The cases share one controller, so each also shows that STOP left it ready to start in a
    // different mode.
    EXPECT_EQ(run({START}), c.startLines);
    EXPECT_EQ(run({STOP}), c.stopLines);
  }
}

// The canceller's reference is the one reason for system audio in microphone-only mode;
// the layout is the capture's own and says so.
TEST_F(CaptureControllerTest, MicOnlyOpensSystemAudioOnlyAsTheCancellersReference) {
  CaptureSettings settings;
  settings.mode = CaptureMode::micOnly;
  // Echo cancelling needs the system's sound to compare with, which is why system_started appears
  // below although the mode is microphone-only. The tracks layout gives the 2 channels.
  settings.echoCancel = true;
  settings.output = OutputLayout::tracks;
  test::CapturedStreams streams;
  controller_.start(settings);
  EXPECT_EQ(streams.stderrLines(), concat({{status("mic_only_mode"), kSystemStarted},
                                           kMicStartLines,
                                           {started("mic_only", true, 2)}}));
  controller_.stop();
  // The same settings are used again with echoCancel still true. The started line must
  // nevertheless report false, because this capture has no microphone.
  settings.mode = CaptureMode::systemOnly;
  controller_.start(settings);
  controller_.stop();
  const Lines lines = streams.stderrLines();
  EXPECT_EQ(lines.back(), kStopped);
  // Two captures, two monitor streams, but one microphone stream, from the first capture. The
  // streams object spans both captures, so the lines hold both and the second started line is
  // searched for.
  EXPECT_EQ(platform_.opened(SourceKind::monitor).size(), 2u);
  EXPECT_EQ(platform_.opened(SourceKind::microphone).size(), 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), started("system_only", false, 2)), lines.end())
      << "no microphone: nothing to cancel";
}

// STOP asks the microphone whether it runs only when there is one: system-only
// capture never opens a microphone.
TEST_F(CaptureControllerTest, SystemOnlyCaptureNeverOpensAMicrophone) {
  setenv("MIVEX_AUDIO_SYSTEM_ONLY", "1", 1);
  run({START, STOP, START, STOP});
  EXPECT_TRUE(platform_.opened(SourceKind::microphone).empty());
  EXPECT_EQ(platform_.opened(SourceKind::monitor).size(), 2u);
}

TEST_F(CaptureControllerTest, RepeatedCommandsAreRefusedOrIgnored) {
  EXPECT_EQ(run({STOP}), Lines{});
  run({START});
  EXPECT_EQ(run({START}), Lines{warn("Already capturing")});
  run({STOP});
  EXPECT_EQ(run({STOP}), Lines{});
  // The refused START must not open a second stream.
  EXPECT_EQ(platform_.opened(SourceKind::monitor).size(), 1u);
}

TEST_F(CaptureControllerTest, SystemAudioFailuresWarnAndCaptureGoesOn) {
  // An ordinary error puts the platform's text into the warning. An error of the noDevice kind
  // gives a fixed message instead, and its text is dropped.
  const struct {
    PlatformError error;
    std::string warning;
  } cases[] = {
      {{"boom"}, "system_audio_start_failed: boom"},
      {{"no output device", PlatformError::Kind::noDevice}, "system_audio_no_display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // The fake's scripted error is replaced for each case, and the microphone is left to start
    // normally.
    platform_.script(SourceKind::monitor).startError = c.error;
    EXPECT_EQ(run({START}), concat({{warn(c.warning)}, kMicStartLines, {started()}}));
    EXPECT_EQ(run({STOP}), (Lines{status("mic_stopped"), kStopped}));
    // A stream that failed to start must not be stopped, and STOP likewise prints no
    // system_stopped line for it.
    EXPECT_EQ(platform_.opened(SourceKind::monitor).back()->stops, 0);
  }
}

TEST_F(CaptureControllerTest, MicFailureIsAnErrorAndCaptureStillStarts) {
  // A failed microphone is reported as an error, yet the capture runs on with system audio. STOP
  // then names just the source that was started.
  platform_.script(SourceKind::microphone).startError = PlatformError{"no microphone"};
  EXPECT_EQ(run({START}),
            (Lines{kSystemStarted, kMicStartLines[0], kMicStartLines[1],
                   "{\"type\":\"error\",\"msg\":\"Mic start failed: no microphone\"}", started()}));
  EXPECT_EQ(run({STOP}), (Lines{status("system_stopped"), kStopped}));
}

// Paths go in as they stand, so a test with special characters has to pass them already escaped.
std::string recordingLine(const std::string& mic, const std::string& system) {
  return "{\"type\":\"status\",\"msg\":\"recording_paths\",\"mic\":\"" + mic + "\",\"system\":\"" +
         system + "\"}";
}

TEST_F(CaptureControllerTest, RecordingDirectoryIsCreatedAndFilesFinished) {
  // Neither "a" nor "b" exists yet, so the controller has to create the parent directory as well.
  const std::string dir = (scratch_ / "a" / "b").string();
  setenv("MIVEX_RECORD_DIR", dir.c_str(), 1);
  Lines lines = run({START, STOP});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], recordingLine(dir + "/mic.wav", dir + "/system.wav"));
  for (const char* name : {"mic.wav", "system.wav"}) {
    std::ifstream file(dir + "/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // The fake delivers no audio here, so a finished file is just its 44-byte WAV header.
    ASSERT_EQ(bytes.size(), 44u) << name;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  }
}

TEST_F(CaptureControllerTest, RecordingPathsAreEscaped) {
  const std::string dir = (scratch_ / "q\"b\\").string();
  setenv("MIVEX_RECORD_DIR", dir.c_str(), 1);
  Lines lines = run({START, STOP});
  ASSERT_FALSE(lines.empty());
  const std::string escaped = (scratch_ / "q\\\"b\\\\").string();
  EXPECT_EQ(lines[0], recordingLine(escaped + "/mic.wav", escaped + "/system.wav"));
}

TEST_F(CaptureControllerTest, NumberedNamingKeepsEveryCapturesRecordings) {
  const fs::path dir = scratch_ / "numbered";
  fs::create_directories(dir);
  // Only <stem>-<digits>.wav counts; the highest of either stem is the one to pass.
  for (const char* name : {"mic-7.wav", "system-3.wav", "mic-12x.wav", "mic-99.wav.tmp",
                           "other-50.wav", "mic--4.wav", "system-.wav"})
    std::ofstream(dir / name) << "x";
  // The highest number that counts is 7, from mic-7.wav, so both files of the first capture get 8
  // although system stands at 3. The second capture finds those and takes 9. One number for both
  // stems keeps a capture's two files paired.
  setenv("MIVEX_RECORD_DIR", dir.c_str(), 1);
  setenv("MIVEX_RECORD_NAMING", "capture", 1);
  const Lines first = run({START, STOP});
  const Lines second = run({START, STOP});
  unsetenv("MIVEX_RECORD_NAMING");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::string d = dir.string();
  EXPECT_EQ(first[0], recordingLine(d + "/mic-8.wav", d + "/system-8.wav"));
  EXPECT_EQ(second[0], recordingLine(d + "/mic-9.wav", d + "/system-9.wav"));
  for (const char* name : {"mic-8.wav", "system-8.wav", "mic-9.wav", "system-9.wav"})
    EXPECT_EQ(fs::file_size(dir / name), 44u) << name;
  // The file was seeded with one byte, so a size of 1 shows that the older recording was not
  // overwritten.
  EXPECT_EQ(fs::file_size(dir / "mic-7.wav"), 1u);
  // Without the setting the fixed names come back.
  const Lines fixed = run({START, STOP});
  ASSERT_FALSE(fixed.empty());
  EXPECT_EQ(fixed[0], recordingLine(d + "/mic.wav", d + "/system.wav"));
}

TEST_F(CaptureControllerTest, RecordingProblemsWarnAndCaptureStartsWithout) {
  // A plain file used as a parent directory makes creation fail with "Not a directory".
  std::ofstream(scratch_ / "file") << "x";
  // A directory that already has the name of the recording makes opening the file fail, though the
  // recording directory itself is fine.
  fs::create_directories(scratch_ / "blocked" / "mic.wav");
  // A link planted where the directory should be is not followed into its target.
  fs::create_directories(scratch_ / "target");
  fs::create_directory_symlink(scratch_ / "target", scratch_ / "link");
  // Another process records into "busy" and noted its id there.
  fs::create_directories(scratch_ / "busy");
  std::ofstream(scratch_ / "busy" / ".mivex-recording.pid") << "4242\n";
  // A flock lock belongs to the open file description, not to the process. This separate
  // descriptor therefore conflicts with the controller's own attempt just as another process
  // would, and it must stay open until the cases have run.
  const int other = open((scratch_ / "busy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  struct Case {
    std::string dir;
    Lines warnings;
  };
  const std::string blocked = (scratch_ / "blocked").string();
  const std::string link = (scratch_ / "link").string();
  const std::string busy = (scratch_ / "busy").string();
  // The link is passed with a trailing slash, which would normally make the path resolve to its
  // target. The warning must still recognise the link and name it without the slash. The first
  // case, with no directory, expects no warning.
  const Case cases[] = {
      {"", {}},
      {(scratch_ / "file" / "sub").string(),
       {dirFailed("recording_dir_failed: Not a directory", (scratch_ / "file" / "sub").string())}},
      {blocked,
       {"{\"type\":\"warn\",\"msg\":\"wav_open_failed path=" + blocked +
            "/mic.wav\",\"err\":\"Is a directory\"}",
        warn("recording_open_failed dir=" + blocked)}},
      {link + "/", {dirFailed("recording_dir_failed: " + link + " is a symbolic link", link)}},
      {busy, {warn("recording_dir_busy dir=" + busy + " pid=4242: another capture records there")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    setenv("MIVEX_RECORD_DIR", c.dir.c_str(), 1);
    // The recording warnings come before either source starts, and the lines after them are those
    // of an ordinary capture.
    EXPECT_EQ(run({START}), concat({c.warnings, {kSystemStarted}, kMicStartLines, {started()}}));
    run({STOP});
  }
  // Shows that nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(scratch_ / "target"));
  // The busy directory must hold the other recorder's id file and nothing more: no recordings were
  // added and the id file was not removed.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(scratch_ / "busy"), {}),
            std::vector<fs::path>{scratch_ / "busy" / ".mivex-recording.pid"});
  close(other);
}

}  // namespace
}  // namespace mivex
