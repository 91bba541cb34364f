/*
 * Builds sample buffers and plays them into whatever tap the code under test has installed, while
 * counting calls and handing back scripted errors. A FakePcmBuffer owns its samples and view()
 * exposes them through a pointer table; deliver() passes that view to the tap on the calling
 * thread or on the node's own. The node uses two locks: tapLock_ covers the tap and its running,
 * stateLock_ the counters and recorded arguments. Where both are held, tapLock_ is taken first, so
 * new code must keep that order.
 */
#include "doubles/fake_audio_engine.h"

#include <utility>

namespace mivex::test {
namespace {

// A non-null table for buffers with no channel at all: null means "not float".
const float* const kNoChannels[1] = {nullptr};

// Holds only a reference, so destroying the wrapper leaves the fake and its counts intact for
// later assertions.
class BorrowedAudioEngine : public AudioEngine {
 public:
  explicit BorrowedAudioEngine(AudioEngine& target) : target_(target) {}
  AudioInputNode& inputNode() override { return target_.inputNode(); }
  std::optional<PlatformError> prepare() override { return target_.prepare(); }
  AudioDevice inputDevice() const override { return target_.inputDevice(); }
  std::optional<PlatformError> start() override { return target_.start(); }
  void stop() override { target_.stop(); }

 private:
  AudioEngine& target_;
};

}  // namespace

FakePcmBuffer FakePcmBuffer::planar(std::vector<std::vector<float>> channels) {
  FakePcmBuffer buffer;
  // The length comes from channel 0 alone, which is why the planes must match; with no channels it
  // is 0.
  buffer.frameLength_ = channels.empty() ? 0 : static_cast<uint32_t>(channels[0].size());
  buffer.planes_ = std::move(channels);
  buffer.pointAtPlanes();
  return buffer;
}

FakePcmBuffer FakePcmBuffer::mono(std::vector<float> samples) {
  std::vector<std::vector<float>> planes;
  planes.push_back(std::move(samples));
  return planar(std::move(planes));
}

// Overrides the length mono() derived from the sample count. Six samples with frameLength 3 give
// one pointer, 3 frames and stride 1, so the view itself does not tell how many channels are
// packed.
FakePcmBuffer FakePcmBuffer::interleaved(std::vector<float> samples, uint32_t frameLength) {
  FakePcmBuffer buffer = mono(std::move(samples));
  buffer.frameLength_ = frameLength;
  return buffer;
}

// Six samples in 2 channels give 3 frames, pointers at base + 0 and base + 1, and stride 2. The
// division drops an incomplete last frame: 7 samples also give 3. Zero channels give length 0
// instead of a division by zero.
FakePcmBuffer FakePcmBuffer::strided(std::vector<float> samples, uint32_t channels) {
  FakePcmBuffer buffer = mono(std::move(samples));
  buffer.frameLength_ =
      channels == 0 ? 0 : static_cast<uint32_t>(buffer.planes_[0].size()) / channels;
  buffer.stride_ = channels;
  buffer.pointAtPlanes();
  return buffer;
}

// Returns an lvalue reference, so initialising a buffer from a chained call copies it rather than
// moving it.
FakePcmBuffer& FakePcmBuffer::withLostFrames(uint64_t frames) {
  lostFrames_ = frames;
  return *this;
}

FakePcmBuffer FakePcmBuffer::withoutFloatData(uint32_t frameLength) {
  FakePcmBuffer buffer;
  buffer.frameLength_ = frameLength;
  buffer.hasFloatData_ = false;
  return buffer;
}

// The pointer table is rebuilt, not copied, since copied pointers would still refer to the other
// buffer's samples. The defaulted moves need no such step because moving a vector keeps its
// elements where they are.
FakePcmBuffer::FakePcmBuffer(const FakePcmBuffer& other)
    : planes_(other.planes_),
      frameLength_(other.frameLength_),
      stride_(other.stride_),
      lostFrames_(other.lostFrames_),
      hasFloatData_(other.hasFloatData_) {
  pointAtPlanes();
}

FakePcmBuffer& FakePcmBuffer::operator=(const FakePcmBuffer& other) {
  if (this != &other) {
    planes_ = other.planes_;
    frameLength_ = other.frameLength_;
    stride_ = other.stride_;
    lostFrames_ = other.lostFrames_;
    hasFloatData_ = other.hasFloatData_;
    pointAtPlanes();
  }
  return *this;
}

void FakePcmBuffer::pointAtPlanes() {
  pointers_.clear();
  if (stride_ > 1) {
    for (uint32_t c = 0; c < stride_; ++c) pointers_.push_back(planes_[0].data() + c);
    return;
  }
  for (const auto& plane : planes_) pointers_.push_back(plane.data());
}

// Null stands for samples that are not float, while a float buffer without channels gets the
// non-null kNoChannels table.
AudioPcmBuffer FakePcmBuffer::view() const {
  if (!hasFloatData_) return {nullptr, frameLength_, 1, lostFrames_};
  return {pointers_.empty() ? kNoChannels : pointers_.data(), frameLength_, stride_, lostFrames_};
}

// The delivery thread uses this node, and destroying a std::thread that is still joinable ends the
// program, so it is joined before the members go.
FakeAudioInputNode::~FakeAudioInputNode() {
  joinDeliveryThread();
}

void FakeAudioInputNode::setFormat(const AudioFormat& format) {
  std::lock_guard guard(stateLock_);
  format_ = format;
}

AudioFormat FakeAudioInputNode::outputFormat(int bus) {
  std::lock_guard guard(stateLock_);
  formatBuses_.push_back(bus);
  return format_;
}

void FakeAudioInputNode::installTap(int bus, uint32_t bufferSize, const AudioFormat& format,
                                    AudioTapBlock block) {
  {
    std::lock_guard guard(stateLock_);
    ++installCount_;
    lastBus_ = bus;
    lastBufferSize_ = bufferSize;
    lastTapFormat_ = format;
    tapInstalled_ = true;
  }
  std::lock_guard tapGuard(tapLock_);
  tap_ = std::move(block);
}

void FakeAudioInputNode::removeTap(int) {
  // Declared outside the locked scope so that the old block, with whatever it captured, is
  // destroyed after both locks are released.
  AudioTapBlock removed;
  {
    std::lock_guard tapGuard(tapLock_);
    removed = std::move(tap_);
    // A moved-from callable need not be empty, and deliver() tests tap_ to decide whether a tap is
    // installed.
    tap_ = nullptr;
  }
  std::lock_guard guard(stateLock_);
  ++removeCount_;
  tapInstalled_ = false;
}

bool FakeAudioInputNode::deliver(const FakePcmBuffer& buffer) {
  std::lock_guard tapGuard(tapLock_);
  bool taken = static_cast<bool>(tap_);
  // Runs with tapLock_ held but not stateLock_, so the tap may read the counters but must not
  // install, remove or deliver on this node. The buffer is counted only after the tap returns.
  if (taken) tap_(buffer.view());
  std::lock_guard guard(stateLock_);
  ++(taken ? delivered_ : dropped_);
  return taken;
}

void FakeAudioInputNode::deliverFromThread(std::vector<FakePcmBuffer> buffers) {
  // Assigning to a std::thread that is still joinable would end the program.
  joinDeliveryThread();
  deliveryThread_ = std::thread([this, buffers = std::move(buffers)] {
    for (const auto& buffer : buffers) deliver(buffer);
  });
}

void FakeAudioInputNode::joinDeliveryThread() {
  if (deliveryThread_.joinable()) deliveryThread_.join();
}

int FakeAudioInputNode::installTapCount() const {
  std::lock_guard guard(stateLock_);
  return installCount_;
}

int FakeAudioInputNode::removeTapCount() const {
  std::lock_guard guard(stateLock_);
  return removeCount_;
}

bool FakeAudioInputNode::hasTap() const {
  std::lock_guard guard(stateLock_);
  return tapInstalled_;
}

int FakeAudioInputNode::delivered() const {
  std::lock_guard guard(stateLock_);
  return delivered_;
}

int FakeAudioInputNode::dropped() const {
  std::lock_guard guard(stateLock_);
  return dropped_;
}

int FakeAudioInputNode::lastTapBus() const {
  std::lock_guard guard(stateLock_);
  return lastBus_;
}

uint32_t FakeAudioInputNode::lastTapBufferSize() const {
  std::lock_guard guard(stateLock_);
  return lastBufferSize_;
}

AudioFormat FakeAudioInputNode::lastTapFormat() const {
  std::lock_guard guard(stateLock_);
  return lastTapFormat_;
}

std::vector<int> FakeAudioInputNode::outputFormatBuses() const {
  std::lock_guard guard(stateLock_);
  return formatBuses_;
}

std::unique_ptr<AudioEngine> FakeAudioEngine::borrow() {
  return std::make_unique<BorrowedAudioEngine>(*this);
}

void FakeAudioEngine::setStartError(std::optional<std::string> description) {
  std::lock_guard guard(lock_);
  startError_ = std::move(description);
}

void FakeAudioEngine::setPrepareError(std::optional<std::string> description) {
  std::lock_guard guard(lock_);
  prepareError_ = std::move(description);
}

void FakeAudioEngine::setDevice(AudioDevice device) {
  std::lock_guard guard(lock_);
  device_ = std::move(device);
}

std::optional<PlatformError> FakeAudioEngine::prepare() {
  std::lock_guard guard(lock_);
  ++prepareCount_;
  if (prepareError_) return PlatformError{*prepareError_};
  return std::nullopt;
}

AudioDevice FakeAudioEngine::inputDevice() const {
  std::lock_guard guard(lock_);
  return device_;
}

int FakeAudioEngine::prepareCount() const {
  std::lock_guard guard(lock_);
  return prepareCount_;
}

// Failed attempts count too. A failure leaves started_ as it was, so it stays true if an earlier
// start succeeded and no stop followed.
std::optional<PlatformError> FakeAudioEngine::start() {
  std::lock_guard guard(lock_);
  ++startCount_;
  if (startError_) return PlatformError{*startError_};
  started_ = true;
  return std::nullopt;
}

void FakeAudioEngine::stop() {
  std::lock_guard guard(lock_);
  ++stopCount_;
  started_ = false;
}

int FakeAudioEngine::startCount() const {
  std::lock_guard guard(lock_);
  return startCount_;
}

int FakeAudioEngine::stopCount() const {
  std::lock_guard guard(lock_);
  return stopCount_;
}

bool FakeAudioEngine::isStarted() const {
  std::lock_guard guard(lock_);
  return started_;
}

}  // namespace mivex::test
