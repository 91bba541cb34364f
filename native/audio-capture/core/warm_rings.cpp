/*
 * Blocks from two sources wait in separate rings while no capture runs, then leave merged by
 * arrival time. The state decides each block's way: keep() makes it warm, release() trims both
 * rings and makes it released, and takeAll() or close() returns it to live. Storage of blocks
 * trimmed away whole goes to a spare list that later blocks draw on.
 */
#include "core/warm_rings.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace mivex {

uint64_t WarmRings::spanFrames(double rate) const {
  return static_cast<uint64_t>(std::llround(rate * static_cast<double>(span_.count()) / 1000.0));
}

uint64_t WarmRings::framesOf(std::chrono::microseconds duration, double rate) {
  return static_cast<uint64_t>(std::llround(rate * static_cast<double>(duration.count()) / 1e6));
}

WarmRings::Turn WarmRings::onBlock(SourceKind kind, const CapturedFrames& frames) {
  if (state_ == State::live) return Turn::live;
  if (state_ == State::released) return Turn::drainFirst;
  const StreamFormat& format = frames.format;
  // A block that cannot be stored, or a span of zero, still answers kept: while warm, nothing goes
  // on to the mixer.
  if (format.sample != SampleFormat::float32 || !frames.data || format.channels == 0 ||
      span_.count() == 0)
    return Turn::kept;
  Ring& kept = ring(kind);
  // A new format begins the ring anew: the converter starts afresh on it too.
  if (!kept.blocks.empty() && (kept.blocks.back().format.rate != format.rate ||
                               kept.blocks.back().format.channels != format.channels))
    clear(kept);
  Block block{kind, format, {}, frames.frames, frames.lostFrames, Clock::now()};
  if (!spare_.empty()) {
    block.samples = std::move(spare_.back());
    spare_.pop_back();
  }
  const auto* samples = static_cast<const float*>(frames.data);
  block.samples.assign(samples, samples + uint64_t{frames.frames} * format.channels);
  kept.frames += frames.frames;
  kept.blocks.push_back(std::move(block));
  trim(kept, false);
  return Turn::kept;
}

void WarmRings::trim(Ring& kept, bool exact, uint64_t spared) {
  if (kept.blocks.empty()) return;
  const uint64_t whole = spanFrames(kept.blocks.back().format.rate);
  // Held to zero when the server holds more than the span; the unsigned difference would wrap
  // otherwise.
  const uint64_t span = whole - std::min(whole, spared);
  // The oldest block goes only if the rest still fill the span. With a span of 4800 frames and
  // blocks of 1000, five stay, since 4000 is too few; a sixth drops one and leaves 5000.
  while (!kept.blocks.empty() && kept.frames - kept.blocks.front().frames >= span) {
    kept.frames -= kept.blocks.front().frames;
    spare_.push_back(std::move(kept.blocks.front().samples));
    kept.blocks.pop_front();
  }
  if (!exact || kept.frames <= span || kept.blocks.empty()) return;
  // What is cut lay after the loss told with the block.
  Block& oldest = kept.blocks.front();
  // Less than the oldest block, as the loop stopped there: 5000 frames against 4800 cut 200 from
  // its 1000.
  const uint64_t cut = kept.frames - span;
  const auto channels = static_cast<ptrdiff_t>(oldest.format.channels);
  oldest.samples.erase(oldest.samples.begin(),
                       oldest.samples.begin() + static_cast<ptrdiff_t>(cut) * channels);
  oldest.frames -= static_cast<uint32_t>(cut);
  oldest.lostFrames = 0;
  kept.frames = span;
}

void WarmRings::clear(Ring& kept) {
  kept.blocks.clear();
  kept.frames = 0;
}

std::vector<WarmRings::Block> WarmRings::takeAll() {
  std::vector<Block> all;
  all.reserve(mic_.blocks.size() + system_.blocks.size());
  std::move(system_.blocks.begin(), system_.blocks.end(), std::back_inserter(all));
  std::move(mic_.blocks.begin(), mic_.blocks.end(), std::back_inserter(all));
  clear(system_);
  clear(mic_);
  // System audio first at a tie: the microphone's block then finds it queued.
  std::stable_sort(all.begin(), all.end(),
                   [](const Block& a, const Block& b) { return a.arrived < b.arrived; });
  state_ = State::live;
  return all;
}

void WarmRings::keep() {
  MutexLock hold(lock_);
  clear(mic_);
  clear(system_);
  state_ = State::warm;
}

int64_t WarmRings::release(SourceKind kind, HeldAtServer held) {
  MutexLock hold(lock_);
  if (state_ != State::warm) return 0;
  const auto rateOf = [](const Ring& kept) {
    return kept.blocks.empty() ? 0.0 : static_cast<double>(kept.blocks.back().format.rate);
  };
  // Read before trimming, which can empty the ring and lose its rate when the server holds the
  // whole span.
  const double rate = rateOf(ring(kind));
  trim(mic_, true, framesOf(held.mic, rateOf(mic_)));
  trim(system_, true, framesOf(held.system, rateOf(system_)));
  state_ = State::released;
  if (rate == 0.0) return 0;
  const auto late = kind == SourceKind::microphone ? held.mic : held.system;
  // With a span of 1000 ms at 48000 Hz and 200 ms at the server, a full ring keeps 38400 frames;
  // the server's 9600 bring the answer to 1000 ms. The minimum caps it at the span.
  const uint64_t frames = ring(kind).frames + framesOf(late, rate);
  return static_cast<int64_t>(static_cast<double>(std::min(frames, spanFrames(rate))) * 1000.0 /
                              rate);
}

void WarmRings::close() {
  MutexLock hold(lock_);
  clear(mic_);
  clear(system_);
  // Only here is the spare storage freed; keep() leaves it for the next warm period.
  spare_.clear();
  state_ = State::live;
}

}  // namespace mivex
