#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
  explicit CollectingSink(bool slow = false) : slow_(slow) {}
  void write(const uint8_t* bytes, size_t size) override {
    // A slow write gives the other pushing thread time to overtake, if it could.
    if (slow_) std::this_thread::sleep_for(std::chrono::microseconds(20));
    std::lock_guard<std::mutex> guard(lock_);
    bytes_.append(reinterpret_cast<const char*>(bytes), size);
  }
  std::string bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
  }

 private:
  const bool slow_;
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

// Both sources push while recordings start and stop: every microphone sample
// reaches standard output once, and every finished file has a true header.
TEST(AudioMixerThreadedTest, PushesRaceRecordingStartAndStop) {
  fs::path dir = fs::temp_directory_path() / ("mivex-mixer-race-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr int kPushes = 400;
  constexpr size_t kBlock = 320;
  CollectingSink sink;
  DropReporter drops;
  AudioMixer mixer(sink, ignoreLine, drops);
  std::string pcm;
  int badFiles = 0;
  {
    test::CapturedStreams streams;
    std::atomic<bool> done{false};
    std::thread mic([&] {
      for (int i = 0; i < kPushes; ++i) mixer.pushMic(SampleBlock(kBlock, 0.25f));
    });
    std::thread sys([&] {
      for (int i = 0; i < kPushes; ++i) mixer.pushSystem(SampleBlock(kBlock, 0.25f));
    });
    std::thread control([&] {
      while (!done.load()) {
        mixer.startRecording(dir.string());
        mixer.clearQueues();
        mixer.startRecording(dir.string());
        mixer.stopRecording();
        for (const char* name : {"mic.wav", "system.wav"}) badFiles += !headerIsTrue(dir / name);
      }
    });
    mic.join();
    sys.join();
    done.store(true);
    control.join();
    pcm = sink.bytes();
  }
  EXPECT_EQ(badFiles, 0);
  EXPECT_EQ(pcm.size(), 2 * kBlock * kPushes);
  fs::remove_all(dir);
}

// System audio paces (no microphone at START) while microphone blocks from another
// thread take the clock over: whichever thread mixed a block, the blocks reach the sink
// in the order they were mixed. Every sample of system block b is (2 b + 100) / 32767,
// so the stream must show the block numbers in order, none more than once over.
TEST(AudioMixerThreadedTest, BlocksOfBothThreadsKeepTheirOrder) {
  CollectingSink sink(true);
  DropReporter drops;
  AudioMixer mixer(sink, ignoreLine, drops);
  mixer.micUnavailable();
  constexpr int kPushes = 2000;
  constexpr size_t kBlock = 160;
  std::thread sys([&] {
    for (int b = 0; b < kPushes; ++b) {
      mixer.pushSystem(SampleBlock(kBlock, static_cast<float>(2 * b + 100) / 32767.0f));
    }
  });
  std::thread mic([&] {
    for (int i = 0; i < kPushes; ++i) mixer.pushMic(SampleBlock(kBlock, 0.0f));
  });
  sys.join();
  mic.join();
  std::vector<int> perBlock(kPushes, 0);
  int64_t backwards = 0;
  int last = -1;
  for (int16_t s : test::int16Samples(sink.bytes())) {
    if (s == 0) continue;             // silence: the queue ran dry under the microphone
    const int b = (s - 100 + 1) / 2;  // the block the sample encodes, within rounding
    ASSERT_GE(b, 0);
    ASSERT_LT(b, kPushes);
    backwards += b < last;
    ++perBlock[static_cast<size_t>(b)];
    last = b;
  }
  EXPECT_EQ(backwards, 0);
  EXPECT_LE(*std::max_element(perBlock.begin(), perBlock.end()), static_cast<int>(kBlock));
}

}  // namespace
}  // namespace mivex
