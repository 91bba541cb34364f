#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_engine.h"

namespace mivex::test {

// Owns the samples of one tapped buffer and the pointer table the tap sees.
class FakePcmBuffer {
 public:
  // One plane per channel, all of the same length.
  static FakePcmBuffer planar(std::vector<std::vector<float>> channels);
  static FakePcmBuffer mono(std::vector<float> samples);
  // All frames in channel 0's pointer, as an interleaved input node delivers them.
  static FakePcmBuffer interleaved(std::vector<float> samples, uint32_t frameLength);
  // Interleaved frames handed as planes into them: plane c at base + c, stride channels.
  static FakePcmBuffer strided(std::vector<float> samples, uint32_t channels);
  // A buffer whose samples are not 32-bit float: no channel pointers.
  static FakePcmBuffer withoutFloatData(uint32_t frameLength);

  // Frames the backend reports lost just before this buffer.
  FakePcmBuffer& withLostFrames(uint64_t frames);

  FakePcmBuffer(const FakePcmBuffer& other);
  FakePcmBuffer& operator=(const FakePcmBuffer& other);
  FakePcmBuffer(FakePcmBuffer&&) = default;
  FakePcmBuffer& operator=(FakePcmBuffer&&) = default;

  // Valid while this object lives and is not changed.
  AudioPcmBuffer view() const;

 private:
  FakePcmBuffer() = default;
  void pointAtPlanes();

  std::vector<std::vector<float>> planes_;
  std::vector<const float*> pointers_;
  uint32_t frameLength_ = 0;
  uint32_t stride_ = 1;  // 1, or the channel count of strided planes into planes_[0]
  uint64_t lostFrames_ = 0;
  bool hasFloatData_ = true;
};

// A scriptable input node. Any thread may deliver; deliveries are serialised and
// none reaches a tap after removeTap returns, as the real node promises.
class FakeAudioInputNode : public AudioInputNode {
 public:
  ~FakeAudioInputNode() override;

  void setFormat(const AudioFormat& format);

  AudioFormat outputFormat(int bus) override;
  void installTap(int bus, uint32_t bufferSize, const AudioFormat& format,
                  AudioTapBlock block) override;
  void removeTap(int bus) override;

  // Hands the buffer to the installed tap on the calling thread; false when none is installed.
  bool deliver(const FakePcmBuffer& buffer);
  // Delivers the buffers in order from a thread of the node's own ("the engine's thread"),
  // after the previous such thread has finished.
  void deliverFromThread(std::vector<FakePcmBuffer> buffers);
  void joinDeliveryThread();

  int installTapCount() const;
  int removeTapCount() const;
  bool hasTap() const;
  int delivered() const;  // buffers a tap received
  int dropped() const;    // buffers delivered while no tap was installed
  // What the last installTap was called with.
  int lastTapBus() const;
  uint32_t lastTapBufferSize() const;
  AudioFormat lastTapFormat() const;
  std::vector<int> outputFormatBuses() const;

 private:
  mutable std::mutex stateLock_;
  AudioFormat format_;            // GUARDED_BY(stateLock_)
  int installCount_ = 0;          // GUARDED_BY(stateLock_)
  int removeCount_ = 0;           // GUARDED_BY(stateLock_)
  bool tapInstalled_ = false;     // GUARDED_BY(stateLock_)
  int delivered_ = 0;             // GUARDED_BY(stateLock_)
  int dropped_ = 0;               // GUARDED_BY(stateLock_)
  int lastBus_ = -1;              // GUARDED_BY(stateLock_)
  uint32_t lastBufferSize_ = 0;   // GUARDED_BY(stateLock_)
  AudioFormat lastTapFormat_;     // GUARDED_BY(stateLock_)
  std::vector<int> formatBuses_;  // GUARDED_BY(stateLock_)
  // Held across each tap call, so removeTap waits for a delivery in progress.
  std::mutex tapLock_;
  AudioTapBlock tap_;           // GUARDED_BY(tapLock_)
  std::thread deliveryThread_;  // test thread only
};

// A scriptable engine around a FakeAudioInputNode: the start result, and counts of
// start and stop. Safe to query from any thread.
class FakeAudioEngine : public AudioEngine {
 public:
  FakeAudioInputNode& node() { return node_; }
  // An engine that forwards every call to this one, for code that takes ownership
  // of its engine while the test keeps the fake. REQUIRES: this outlives it.
  std::unique_ptr<AudioEngine> borrow();
  // Makes every later start() fail with this description; nullopt makes it succeed.
  void setStartError(std::optional<std::string> description);
  // The same for prepare().
  void setPrepareError(std::optional<std::string> description);
  void setDevice(AudioDevice device);

  AudioInputNode& inputNode() override { return node_; }
  std::optional<PlatformError> prepare() override;
  AudioDevice inputDevice() const override;
  std::optional<PlatformError> start() override;
  void stop() override;

  int prepareCount() const;
  int startCount() const;
  int stopCount() const;
  bool isStarted() const;

 private:
  FakeAudioInputNode node_;
  mutable std::mutex lock_;
  std::optional<std::string> startError_;    // GUARDED_BY(lock_)
  std::optional<std::string> prepareError_;  // GUARDED_BY(lock_)
  AudioDevice device_;                       // GUARDED_BY(lock_)
  int prepareCount_ = 0;                     // GUARDED_BY(lock_)
  int startCount_ = 0;                       // GUARDED_BY(lock_)
  int stopCount_ = 0;                        // GUARDED_BY(lock_)
  bool started_ = false;                     // GUARDED_BY(lock_)
};

}  // namespace mivex::test
