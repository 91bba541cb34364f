// System-audio sample buffers with any format fields and any bytes: the decoder
// reads only the bytes the buffer holds (AddressSanitizer ends the run otherwise).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/pcm_sink.h"
#include "core/system_audio_handler.h"

namespace mivex::fuzz {
namespace {

// Rates a stream might state, the unusable ones included; a real server's lie
// in a range, and below it each input frame would make thousands of outputs.
double sampleRate(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return 0.0;
    case 1:
      return -48000.0;
    case 2:
      return NAN;
    case 3:
      return INFINITY;
    default:
      return input.ConsumeFloatingPointInRange(1000.0, 768000.0);
  }
}

AudioStreamBasicDescription format(FuzzedDataProvider& input) {
  AudioStreamBasicDescription f;
  f.mSampleRate = sampleRate(input);
  f.mFormatID = input.ConsumeBool() ? kAudioFormatLinearPCM : input.ConsumeIntegral<uint32_t>();
  f.mFormatFlags = input.ConsumeIntegral<uint32_t>();
  f.mBytesPerPacket = input.ConsumeIntegral<uint32_t>();
  f.mFramesPerPacket = input.ConsumeIntegral<uint32_t>();
  f.mBitsPerChannel = input.ConsumeBool() ? 32 : input.ConsumeIntegral<uint32_t>();
  // Small counts are the ones that decode; any count must be safe.
  f.mChannelsPerFrame = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 8)
                                            : input.ConsumeIntegral<uint32_t>();
  f.mBytesPerFrame =
      input.ConsumeBool() ? f.mChannelsPerFrame * 4 : input.ConsumeIntegral<uint32_t>();
  return f;
}

// The decoder is under test, not the outputs: they take everything and keep nothing.
class DiscardingPcm : public PcmSink {
 public:
  void write(const uint8_t*, size_t) override {}
};

}  // namespace
}  // namespace mivex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mivex;
  TARGET_SAMPLE_RATE = 16000.0;
  static fuzz::DiscardingPcm pcm;
  static DropReporter drops;
  static auto mixer = std::make_shared<AudioMixer>(
      pcm, [](std::string_view) {}, drops);
  static SystemAudioHandler handler(mixer, drops);
  FuzzedDataProvider input(data, size);
  MediaSample sample;
  sample.isValid = input.ConsumeBool();
  if (input.ConsumeBool()) sample.streamDescription = fuzz::format(input);
  sample.hasDataBuffer = input.ConsumeBool();
  sample.dataPointerStatus = input.ConsumeBool() ? 0 : input.ConsumeIntegral<int32_t>();
  sample.lostFrames = input.ConsumeIntegral<uint64_t>();
  const bool misaligned = input.ConsumeBool();
  const auto type = input.ConsumeBool() ? StreamOutputType::audio : StreamOutputType::screen;
  // The bytes end where the allocation ends, so a read past them is caught.
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  auto buffer = std::make_unique<uint8_t[]>(bytes.size() + misaligned);
  if (!bytes.empty()) std::memcpy(buffer.get() + misaligned, bytes.data(), bytes.size());
  sample.data = buffer.get() + misaligned;
  sample.totalLength = bytes.size();
  handler.didOutputSampleBuffer(sample, type);
  return 0;
}
