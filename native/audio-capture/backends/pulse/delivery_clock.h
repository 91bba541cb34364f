#pragma once

#include <cstdint>
#include <limits>

namespace mivex {

// What a server dropped while this process did not read its stream. The server keeps
// only its buffer (maxlength) of what the source produces and drops the rest without a
// hole in the stream. Whatever the source does, the loop thread turns at least every
// kBeatUsec while it runs; a longer gap between two turns means that the loop stood
// still (a frozen process, a debugger, a callback that blocked) while the source went on
// at its rate. Once the backlog has come in, what the source produced since the turn
// before the gap and has still not arrived was dropped. A source that itself delivers
// late or in bursts, while the loop turns, is never counted. Used on the loop thread only.
class DeliveryClock {
 public:
  // The loop's own turns come at least this often.
  static constexpr uint64_t kBeatUsec = 100'000;
  // A gap this long between two turns is a stall of the loop.
  static constexpr uint64_t kStallUsec = 300'000;
  // The backlog is in once the shortfall has found no new low for this long.
  static constexpr uint64_t kSettleUsec = 1'000'000;

  // slackFrames: the most a stream that lost nothing may seem to lack (its fragment and
  // the server's jitter); less than that is never counted.
  DeliveryClock(uint32_t rate, uint64_t slackFrames) : rate_(rate), slack_(slackFrames) {}

  // Starts anew, for a new stream.
  void reset() { *this = DeliveryClock(rate_, slack_); }

  // One turn of the loop at nowUsec, having handed on frames in all (holes included).
  // Returns the frames found dropped, once, when a stall's backlog has come in.
  uint64_t observe(uint64_t nowUsec, uint64_t frames) {
    uint64_t dropped = 0;
    if (seen_ && nowUsec - lastUsec_ > kStallUsec) {
      // A second stall before the first settled: the first one's figure is what it is.
      if (stalled_) dropped = settled();
      stalled_ = true;
      anchorUsec_ = lastUsec_;
      anchorFrames_ = lastFrames_;
      lowest_ = std::numeric_limits<int64_t>::max();
    }
    seen_ = true;
    lastUsec_ = nowUsec;
    lastFrames_ = frames;
    if (!stalled_) return dropped;
    const auto produced = static_cast<int64_t>((nowUsec - anchorUsec_) * rate_ / 1'000'000);
    const int64_t shortfall = produced - static_cast<int64_t>(frames - anchorFrames_);
    if (shortfall < lowest_ - static_cast<int64_t>(slack_ / 4)) {
      lowest_ = shortfall;
      lowUsec_ = nowUsec;
    } else if (shortfall < lowest_) {
      lowest_ = shortfall;
    }
    if (nowUsec - lowUsec_ >= kSettleUsec) dropped += settled();
    return dropped;
  }

 private:
  uint64_t settled() {
    stalled_ = false;
    return lowest_ > static_cast<int64_t>(slack_) ? static_cast<uint64_t>(lowest_) : 0;
  }

  uint32_t rate_;
  uint64_t slack_;
  bool seen_ = false;
  uint64_t lastUsec_ = 0;
  uint64_t lastFrames_ = 0;
  bool stalled_ = false;
  uint64_t anchorUsec_ = 0;
  uint64_t anchorFrames_ = 0;
  int64_t lowest_ = 0;
  uint64_t lowUsec_ = 0;
};

}  // namespace mivex
