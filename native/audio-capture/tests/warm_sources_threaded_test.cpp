#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/capture_controller.h"
#include "core/drop_reporter.h"
#include "core/pcm_sink.h"
#include "doubles/fake_platform.h"
#include "support/captured_streams.h"
#include "support/resampler_setting.h"

namespace mivex {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr int kRate = 16000;

// Keeps every PCM sample the mixer hands on, from the audio thread.
class CollectingPcm : public PcmSink {
 public:
  void write(const uint8_t* bytes, size_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t k = 0; k + 1 < size; k += 2)
      samples_.push_back(static_cast<int16_t>(bytes[k] | (bytes[k + 1] << 8)));
  }
  uint64_t length() override {
    std::lock_guard<std::mutex> hold(lock_);
    return 2 * samples_.size();
  }
  std::vector<int16_t> from(uint64_t offset) {
    std::lock_guard<std::mutex> hold(lock_);
    return {samples_.begin() + static_cast<ptrdiff_t>(offset / 2), samples_.end()};
  }

 private:
  std::mutex lock_;
  std::vector<int16_t> samples_;
};

std::string status(const std::string& msg) {
  return "{\"type\":\"status\",\"msg\":\"" + msg + "\"}";
}
std::string closed(const std::string& reason) {
  return "{\"type\":\"status\",\"msg\":\"mic_closed\",\"reason\":\"" + reason + "\"}";
}
std::string started(int prerollMs, uint64_t offset = 0) {
  return "{\"type\":\"status\",\"msg\":\"capture_started\",\"pcm_offset\":" +
         std::to_string(offset) +
         ",\"echo_cancel\":false,\"mode\":\"mic_only\",\"channels\":1,\"preroll_ms\":" +
         std::to_string(prerollMs) + "}";
}
const Lines kMicStartLines = {
    status("mic_only_mode"), status("mic_format: 16000.0Hz, 1ch"),
    "{\"type\":\"debug\",\"msg\":\"mic_format_full sampleRate=16000.0 channels=1 commonFormat=1 "
    "interleaved=false\"}",
    status("mic_started")};

Lines with(Lines lines, const std::string& last) {
  lines.push_back(last);
  return lines;
}

bool hasLineWith(const Lines& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A microphone-only capture at 16 kHz whose samples count up by one: any sample lost or
// doubled at a join breaks the count.
class WarmSourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"MIVEX_RECORD_DIR", "MIVEX_AUDIO_SYSTEM_ONLY", "PULSE_SOURCE"})
      unsetenv(name);
    setenv("MIVEX_AUDIO_MIC_ONLY", "1", 1);
    platform_.script(SourceKind::microphone).format = StreamFormat{SampleFormat::float32, 16000, 1};
  }
  void TearDown() override { unsetenv("MIVEX_AUDIO_MIC_ONLY"); }

  // ms of microphone audio, in 10 ms blocks, going on from the last.
  void deliver(int ms, uint64_t lostFrames = 0) {
    for (int block = 0; block < ms / 10; ++block) {
      test::FakeFrames frames{{SampleFormat::float32, 16000, 1}, {}, lostFrames};
      lostFrames = 0;
      for (int k = 0; k < kRate / 100; ++k)
        frames.samples.push_back(static_cast<float>(next_++ % 30000) / 32767.0f + 1e-6f);
      ASSERT_TRUE(platform_.deliver(SourceKind::microphone, frames));
    }
  }

  Lines run(const std::function<void()>& steps) {
    test::CapturedStreams streams;
    steps();
    return streams.stderrLines();
  }

  void START() { controller_->start(captureSettingsFromEnvironment()); }
  void STOP() { controller_->stop(); }

  // The samples count on by one from the first to the last.
  static void expectCounting(const std::vector<int16_t>& samples) {
    ASSERT_FALSE(samples.empty());
    for (size_t k = 1; k < samples.size(); ++k)
      ASSERT_EQ((samples[k - 1] + 1) % 30000, samples[k]) << "at sample " << k;
  }

  test::ResamplerSetting resampler_{ResamplerKind::linear};
  test::FakePlatform platform_;
  CollectingPcm pcm_;
  DropReporter drops_;
  int64_t next_ = 1;
  std::optional<CaptureController> controller_{std::in_place, platform_, pcm_, drops_,
                                               WarmSettings{100ms, false, 60s}};
};

TEST_F(WarmSourcesTest, StartOnWarmSourcesBeginsWithThePrerollThenGoesOnLive) {
  EXPECT_EQ(run([&] { START(); }), with(kMicStartLines, started(0)));
  deliver(200);
  EXPECT_EQ(run([&] { STOP(); }),
            (Lines{status("mic_stopped"),
                   "{\"type\":\"status\",\"msg\":\"capture_stopped\",\"pcm_bytes\":6400}",
                   status("mic_open")}));
  deliver(250);
  // The same lines as on a cold START, and the source is not opened again; what the
  // rings kept is the capture's first audio, told at once.
  Lines lines = run([&] { START(); });
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(R"({"type":"status","msg":"first_audio")")) << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, with(kMicStartLines, started(100, 6400)));
  deliver(200);
  run([&] { STOP(); });
  EXPECT_EQ(platform_.opened(SourceKind::microphone).size(), 1u);
  const std::vector<int16_t> second = pcm_.from(6400);
  ASSERT_EQ(second.size(), 300u * kRate / 1000);
  expectCounting(second);
  // The pre-roll is the last 100 ms before START: 1600 of the 7200 samples so far.
  EXPECT_EQ(second.front(), 7200 - 1600 + 1);
}

// Between captures the source is idle; a START wakes it, and the rings leave room for
// what its server still holds, which then comes live: the PCM begins the span before the
// START all the same, and counts on across the join.
TEST_F(WarmSourcesTest, IdleBetweenCapturesAndWhatTheServerHoldsEndsThePreroll) {
  platform_.script(SourceKind::microphone).undelivered = 30ms;
  run([&] {
    START();
    deliver(200);
    STOP();
  });
  const std::shared_ptr<test::FakePlatform::Record> mic =
      platform_.opened(SourceKind::microphone).back();
  EXPECT_EQ(mic->idle, (std::vector<bool>{true}));
  deliver(250);  // 7200 samples so far; the server holds 480 more
  EXPECT_TRUE(hasLineWith(run([&] { START(); }), started(100, 6400)));
  EXPECT_EQ(mic->idle, (std::vector<bool>{true, false}));
  deliver(200);
  run([&] { STOP(); });
  EXPECT_EQ(mic->idle, (std::vector<bool>{true, false, true}));
  const std::vector<int16_t> second = pcm_.from(6400);
  ASSERT_EQ(second.size(), (70u + 200u) * kRate / 1000);
  expectCounting(second);
  EXPECT_EQ(second.front(), 7200 - 1120 + 1);
}

TEST_F(WarmSourcesTest, RecordingBeginsWithThePreroll) {
  const fs::path dir = fs::temp_directory_path() / ("mivex-warm-" + std::to_string(getpid()));
  fs::remove_all(dir);
  run([&] {
    START();
    deliver(100);
    STOP();
  });
  deliver(300);
  setenv("MIVEX_RECORD_DIR", dir.c_str(), 1);
  run([&] {
    START();
    deliver(100);
    STOP();
  });
  unsetenv("MIVEX_RECORD_DIR");
  std::ifstream wav(dir / "mic.wav", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(wav)), {});
  fs::remove_all(dir);
  ASSERT_EQ(bytes.size(), 44u + 2 * 200 * kRate / 1000);
  const std::vector<int16_t> recorded = test::int16Samples(bytes.substr(44));
  expectCounting(recorded);
  EXPECT_EQ(recorded, pcm_.from(2 * 100 * kRate / 1000));
}

TEST_F(WarmSourcesTest, LossesCountOnlyInsideThePreroll) {
  run([&] {
    START();
    deliver(20);
    STOP();
  });
  deliver(10, 160);  // falls out of the ring before START
  deliver(200);
  EXPECT_FALSE(hasLineWith(run([&] {
                             START();
                             STOP();
                           }),
                           "audio_dropped"));
  deliver(50);
  deliver(10, 480);
  deliver(20);
  EXPECT_TRUE(hasLineWith(run([&] {
                            START();
                            STOP();
                          }),
                          "audio_dropped source=mic samples=480"));
}

TEST_F(WarmSourcesTest, SourcesThatNoLongerFitCloseAndTheStartOpensItsOwn) {
  run([&] {
    START();
    STOP();
  });
  // Another microphone: the warm one closes first.
  Lines lines = run([&] {
    CaptureSettings other = captureSettingsFromEnvironment();
    other.micDevice = "usb";
    controller_->start(other);
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), closed("settings_changed"));
  EXPECT_EQ(lines.back(), started(0));
  run([&] { STOP(); });
  // A warm microphone that ended by itself is not started on.
  ASSERT_TRUE(platform_.report(SourceKind::microphone, SourceEvent::lost("unplugged")));
  lines = run([&] {
    CaptureSettings other = captureSettingsFromEnvironment();
    other.micDevice = "usb";
    controller_->start(other);
  });
  EXPECT_EQ(lines.front(), closed("lost"));
  EXPECT_EQ(lines.back(), started(0));
  run([&] { STOP(); });
  EXPECT_EQ(platform_.opened(SourceKind::microphone).size(), 3u);
}

TEST_F(WarmSourcesTest, QuitClosesWarmSourcesAndNoSourceRunsAfter) {
  run([&] {
    START();
    STOP();
  });
  EXPECT_EQ(run([&] { controller_->quit("quit"); }), (Lines{closed("quit")}));
  for (const auto& record : platform_.opened(SourceKind::microphone)) EXPECT_FALSE(record->running);
  // A capture running at the end closes with it, and is not kept warm.
  controller_.reset();
  controller_.emplace(platform_, pcm_, drops_, WarmSettings{100ms, false, 60s});
  run([&] { START(); });
  const Lines lines = run([&] { controller_->quit("end_of_input"); });
  EXPECT_FALSE(hasLineWith(lines, "mic_open"));
  EXPECT_FALSE(hasLineWith(lines, "mic_closed"));
}

TEST_F(WarmSourcesTest, WarmUpOpensQuietlyAndTheIdleLimitClosesThem) {
  controller_.reset();
  controller_.emplace(platform_, pcm_, drops_, WarmSettings{100ms, true, 1s});
  test::CapturedStreams streams;
  controller_->warmUp(captureSettingsFromEnvironment());
  EXPECT_EQ(platform_.opened(SourceKind::microphone).back()->idle, (std::vector<bool>{true}));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!hasLineWith(streams.stderrLines(), "mic_closed") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams.stderrLines(), (Lines{status("mic_open"), closed("warm_timeout")}));
  EXPECT_FALSE(platform_.opened(SourceKind::microphone).back()->running);
}

}  // namespace
}  // namespace mivex
