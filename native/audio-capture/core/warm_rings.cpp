#include "core/warm_rings.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace mivex {
namespace {

uint64_t totalFrames(const std::deque<WarmRings::Block>& ring) {
  uint64_t total = 0;
  for (const auto& block : ring) total += block.frames;
  return total;
}

}  // namespace

uint64_t WarmRings::spanFrames(double rate) const {
  return static_cast<uint64_t>(std::llround(rate * static_cast<double>(span_.count()) / 1000.0));
}

WarmRings::Turn WarmRings::onBlock(SourceKind kind, const CapturedFrames& frames) {
  if (state_ == State::live) return Turn::live;
  if (state_ == State::released) return Turn::drainFirst;
  const StreamFormat& format = frames.format;
  if (format.sample != SampleFormat::float32 || !frames.data || format.channels == 0 ||
      span_.count() == 0)
    return Turn::kept;
  std::deque<Block>& kept = ring(kind);
  // A new format begins the ring anew: the converter starts afresh on it too.
  if (!kept.empty() &&
      (kept.back().format.rate != format.rate || kept.back().format.channels != format.channels))
    kept.clear();
  Block block{kind, format, {}, frames.frames, frames.lostFrames, Clock::now()};
  if (!spare_.empty()) {
    block.samples = std::move(spare_.back());
    spare_.pop_back();
  }
  const auto* samples = static_cast<const float*>(frames.data);
  block.samples.assign(samples, samples + frames.frames * format.channels);
  kept.push_back(std::move(block));
  trim(kept, false);
  return Turn::kept;
}

void WarmRings::trim(std::deque<Block>& kept, bool exact) {
  if (kept.empty()) return;
  const uint64_t span = spanFrames(kept.back().format.rate);
  uint64_t total = totalFrames(kept);
  while (!kept.empty() && total - kept.front().frames >= span) {
    total -= kept.front().frames;
    spare_.push_back(std::move(kept.front().samples));
    kept.pop_front();
  }
  if (!exact || total <= span || kept.empty()) return;
  // What is cut lay after the loss told with the block.
  Block& oldest = kept.front();
  const uint64_t cut = total - span;
  const auto channels = static_cast<ptrdiff_t>(oldest.format.channels);
  oldest.samples.erase(oldest.samples.begin(),
                       oldest.samples.begin() + static_cast<ptrdiff_t>(cut) * channels);
  oldest.frames -= static_cast<uint32_t>(cut);
  oldest.lostFrames = 0;
}

std::vector<WarmRings::Block> WarmRings::takeAll() {
  std::vector<Block> all;
  all.reserve(mic_.size() + system_.size());
  std::move(system_.begin(), system_.end(), std::back_inserter(all));
  std::move(mic_.begin(), mic_.end(), std::back_inserter(all));
  system_.clear();
  mic_.clear();
  // System audio first at a tie: the microphone's block then finds it queued.
  std::stable_sort(all.begin(), all.end(),
                   [](const Block& a, const Block& b) { return a.arrived < b.arrived; });
  state_ = State::live;
  return all;
}

void WarmRings::keep() {
  std::lock_guard<std::mutex> hold(lock_);
  mic_.clear();
  system_.clear();
  state_ = State::warm;
}

int64_t WarmRings::release(SourceKind kind) {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ != State::warm) return 0;
  trim(mic_, true);
  trim(system_, true);
  state_ = State::released;
  const std::deque<Block>& kept = ring(kind);
  if (kept.empty()) return 0;
  const double rate = kept.back().format.rate;
  return static_cast<int64_t>(static_cast<double>(totalFrames(kept)) * 1000.0 / rate);
}

void WarmRings::close() {
  std::lock_guard<std::mutex> hold(lock_);
  mic_.clear();
  system_.clear();
  spare_.clear();
  state_ = State::live;
}

}  // namespace mivex
