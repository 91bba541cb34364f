#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/pcm_sink.h"
#include "support/captured_streams.h"

namespace mivex {
namespace {

namespace fs = std::filesystem;

class CollectingSink : public PcmSink {
 public:
  void write(const uint8_t* bytes, size_t size) override {
    std::lock_guard<std::mutex> guard(lock_);
    bytes_.append(reinterpret_cast<const char*>(bytes), size);
  }
  std::string bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
  }

 private:
  std::mutex lock_;
  std::string bytes_;  // GUARDED_BY(lock_)
};

void ignoreLine(std::string_view) {}

// True when the header's data size matches the samples in the file.
bool headerIsTrue(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44) return false;
  uint32_t dataBytes = 0;
  for (int i = 0; i < 4; ++i) {
    dataBytes |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[40 + i])) << (8 * i);
  }
  return dataBytes == bytes.size() - 44;
}

// The microphone-only stall watch runs on its own thread against the real clock: a
// started microphone that never delivers is reported, its first block ends the stall,
// and STOP ends the watch.
TEST(AudioMixerThreadedTest, MicOnlyWatchReportsAMicrophoneThatNeverDelivers) {
  CollectingSink sink;
  DropReporter drops;
  AudioMixer mixer(sink, ignoreLine, drops);
  std::optional<test::CapturedStreams> streams(std::in_place);
  mixer.setMicOnly(true);
  mixer.clearQueues();
  mixer.micStarted();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (streams->stderrLines().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  mixer.pushMic(SampleBlock(320, 0.25f));
  mixer.beginStop();
  mixer.endCapture();
  const test::CapturedOutput out = test::take(streams);
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "{\"type\":\"warn\",\"msg\":\"mic_stalled: no audio for 200 ms\"}",
                           "{\"type\":\"status\",\"msg\":\"mic_resumed\"}"}))
      << "waited 10 s for mic_stalled";
  EXPECT_EQ(sink.bytes().size(), 640u);
}

// Both sources push on the one audio thread while the command worker says what it says
// during a capture (the microphone started, the capture stops); recordings start before
// the sources and finish after them. Every microphone sample reaches the sink once, and
// every finished file has a true header.
TEST(AudioMixerThreadedTest, TheCommandWorkersWordRacesTheAudioThread) {
  fs::path dir = fs::temp_directory_path() / ("mivex-mixer-race-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr int kRounds = 20;
  constexpr int kPushes = 50;
  constexpr size_t kBlock = 320;
  CollectingSink sink;
  DropReporter drops;
  AudioMixer mixer(sink, ignoreLine, drops);
  int badFiles = 0;
  {
    test::CapturedStreams streams;
    for (int round = 0; round < kRounds; ++round) {
      mixer.clearQueues();
      ASSERT_TRUE(mixer.startRecording(dir.string()));
      std::thread audio([&] {
        for (int i = 0; i < kPushes; ++i) {
          mixer.pushMic(SampleBlock(kBlock, 0.25f));
          mixer.pushSystem(SampleBlock(kBlock, 0.25f));
        }
      });
      mixer.micStarted();
      mixer.beginStop();
      audio.join();
      mixer.endCapture();
      mixer.stopRecording();
      for (const char* name : {"mic.wav", "system.wav"}) badFiles += !headerIsTrue(dir / name);
    }
  }
  EXPECT_EQ(badFiles, 0);
  EXPECT_EQ(sink.bytes().size(), 2 * kBlock * kPushes * kRounds);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mivex
