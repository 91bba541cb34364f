#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Both sources push on the one audio thread while the command worker starts and stops
// recordings: every microphone sample reaches standard output once, and every finished
// file has a true header.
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
    std::thread audio([&] {
      for (int i = 0; i < kPushes; ++i) {
        mixer.pushMic(SampleBlock(kBlock, 0.25f));
        mixer.pushSystem(SampleBlock(kBlock, 0.25f));
      }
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
    audio.join();
    done.store(true);
    control.join();
    pcm = sink.bytes();
  }
  EXPECT_EQ(badFiles, 0);
  EXPECT_EQ(pcm.size(), 2 * kBlock * kPushes);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mivex
