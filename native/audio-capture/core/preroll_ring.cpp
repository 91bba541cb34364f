/*
 * Holds recent audio in three rings and a queue of losses placed by PCM sample count; adding PCM
 * evicts old losses, and take() sums the rest and empties everything.
 */
#include "core/preroll_ring.h"

#include "core/globals.h"

namespace mivex {
namespace {

size_t samplesIn(std::chrono::milliseconds span) {
  return static_cast<size_t>(span.count()) * static_cast<size_t>(TARGET_SAMPLE_RATE) / 1000;
}

}  // namespace

PrerollRing::PrerollRing(std::chrono::milliseconds span)
    : pcm_(2 * samplesIn(span)), mic_(samplesIn(span)), system_(samplesIn(span)) {}

void PrerollRing::addPcm(const uint8_t* bytes, size_t size) {
  pcm_.append(bytes, size);
  pcmAdded_ += static_cast<int64_t>(size / 2);
  // With 10000 samples added and 8000 kept, losses at 2000 or earlier go.
  forgetLossesBefore(pcmAdded_ - static_cast<int64_t>(pcm_.size() / 2));
}

void PrerollRing::addLoss(DropSource source, int64_t samples) {
  // A zero span keeps no PCM for a loss to fall inside.
  if (samples <= 0 || pcm_.capacity() == 0) return;
  losses_.push_back({pcmAdded_, source, samples});
}

void PrerollRing::forgetLossesBefore(int64_t oldestKept) {
  // A loss at the oldest kept sample's own place fell before it.
  while (!losses_.empty() && losses_.front().at <= oldestKept) losses_.pop_front();
}

PrerollContents PrerollRing::take() {
  PrerollContents held;
  for (const Loss& loss : losses_)
    (loss.source == DropSource::system ? held.lostSystem : held.lostMic) += loss.samples;
  held.pcm = pcm_.take();
  held.mic = mic_.take();
  held.system = system_.take();
  // pcmAdded_ runs on, so later losses still compare correctly.
  losses_.clear();
  return held;
}

void PrerollRing::clear() {
  pcm_.clear();
  mic_.clear();
  system_.clear();
  losses_.clear();
}

}  // namespace mivex
