// System-audio sample buffers with any description fields and any bytes: the decoder
// reads only the bytes the buffer holds (AddressSanitizer ends the run otherwise), and
// what it decodes goes through the capture's own source pipeline.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "backends/macos/sample_buffer_decoder.h"
#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/pcm_sink.h"
#include "core/source_pipeline.h"

namespace mivex::fuzz {
namespace {

// Rates a stream might state, the unusable ones included.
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
      return input.ConsumeFloatingPointInRange(1.0, 1e6);
  }
}

macos::StreamDescription description(FuzzedDataProvider& input) {
  macos::StreamDescription f;
  f.sampleRate = sampleRate(input);
  f.formatId = input.ConsumeBool() ? macos::kFormatLinearPcm : input.ConsumeIntegral<uint32_t>();
  f.formatFlags = input.ConsumeIntegral<uint32_t>();
  f.bytesPerPacket = input.ConsumeIntegral<uint32_t>();
  f.framesPerPacket = input.ConsumeIntegral<uint32_t>();
  f.bitsPerChannel = input.ConsumeBool() ? 32 : input.ConsumeIntegral<uint32_t>();
  // Small counts are the ones that decode; any count must be safe.
  f.channelsPerFrame = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 8)
                                           : input.ConsumeIntegral<uint32_t>();
  f.bytesPerFrame = input.ConsumeBool() ? f.channelsPerFrame * f.bitsPerChannel / 8
                                        : input.ConsumeIntegral<uint32_t>();
  return f;
}

// The decoder is under test, not the outputs: they take everything and keep nothing.
class DiscardingPcm : public PcmSink {
 public:
  void write(const uint8_t*, size_t) override {}
};

// Hands the pipeline's data callback out, so that decoded frames can be pushed through it.
class CallbackPlatform : public Platform {
 public:
  class Source : public CaptureSource {
   public:
    std::optional<PlatformError> start() override { return std::nullopt; }
    void stop() override {}
  };
  std::unique_ptr<CaptureSource> openSource(const SourceDescription&,
                                            SourceCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    return std::make_unique<Source>();
  }
  std::optional<std::vector<DeviceListing>> listDevices(PlatformError&) override {
    return std::nullopt;
  }
  const SourceCallbacks& callbacks() const { return callbacks_; }

 private:
  SourceCallbacks callbacks_;
};

}  // namespace
}  // namespace mivex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mivex;
  static fuzz::DiscardingPcm pcm;
  static DropReporter drops;
  static auto mixer = std::make_shared<AudioMixer>(
      pcm, [](std::string_view) {}, drops);
  static fuzz::CallbackPlatform platform;
  static SourcePipeline pipeline = [] {
    mixer->setSystemOnly(true);
    return SourcePipeline(SourceKind::monitor, mixer, drops);
  }();
  static bool started = (pipeline.start(platform), true);
  (void)started;
  static macos::SampleBufferDecoder decoder;

  FuzzedDataProvider input(data, size);
  const macos::StreamDescription format = fuzz::description(input);
  const uint64_t lostFrames = input.ConsumeIntegral<uint64_t>();
  const bool misaligned = input.ConsumeBool();
  // The bytes end where the allocation ends, so a read past them is caught.
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  auto buffer = std::make_unique<uint8_t[]>(bytes.size() + misaligned);
  if (!bytes.empty()) std::memcpy(buffer.get() + misaligned, bytes.data(), bytes.size());
  const auto frames = decoder.decode(format, buffer.get() + misaligned, bytes.size(), lostFrames);
  if (frames) platform.callbacks().data(*frames);
  return 0;
}
