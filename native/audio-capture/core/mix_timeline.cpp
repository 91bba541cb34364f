#include "core/mix_timeline.h"

#include <algorithm>

namespace mivex {

void MixTimeline::start() {
  queue_.clear();
  pacer_ = Pacer::none;
  micWatched_ = stalled_ = stopping_ = false;
  lastMic_ = lastSystem_ = systemSince_ = Time{};
  micBlock_ = kDefaultMicBlock;
  written_ = pacedForMic_ = 0;
  catchingUp_ = false;
  resumedAt_ = Time{};
  firstWrite_ = floorSince_ = Time{};
  leadFloor_[0] = leadFloor_[1] = kNoFloor;
}

double MixTimeline::lead(int64_t written, Time now) const {
  return static_cast<double>(written) -
         std::chrono::duration<double>(now - firstWrite_).count() * kRate;
}

int64_t MixTimeline::lateSamples(int64_t n, Time now, bool burst) {
  if (pacedForMic_ == 0 || leadFloor() == kNoFloor) return 0;
  const double past = lead(written_ + n, now) - leadFloor();
  constexpr double kLimit = std::chrono::duration<double>(kAheadLimit).count() * kRate;
  // Shortly after the hand-back, a block the queue cannot cover would leave a hole in
  // the system audio, and a burst may not take the queue below its target: with its
  // margin gone, the system audio's next delay would leave one.
  const int64_t margin =
      std::max<int64_t>(0, queue_.depth() - (burst ? SystemQueue::kTargetSamples : 0));
  const int64_t uncovered = handingBack(now) ? std::max<int64_t>(0, n - margin) : 0;
  if (past > kLimit || uncovered > 0) catchingUp_ = true;
  const int64_t ahead = catchingUp_ && past > 0 ? static_cast<int64_t>(past) : 0;
  // The part of such a block beyond the margin is dropped whatever the mark says: its
  // span was paced, and mixing it would empty the queue and hold the system audio back.
  const int64_t late = std::min({n, std::max(ahead, uncovered), pacedForMic_});
  pacedForMic_ -= late;
  catchingUp_ = pacedForMic_ > 0 && late == n && ahead > 0;
  return late;
}

void MixTimeline::noteWritten(int64_t n, Time now) {
  if (n <= 0) return;
  if (written_ == 0) firstWrite_ = floorSince_ = now;
  written_ += n;
  if (now - floorSince_ >= kLeadWindow) {
    leadFloor_[1] = leadFloor_[0];
    leadFloor_[0] = kNoFloor;
    floorSince_ = now;
  }
  leadFloor_[0] = std::min(leadFloor_[0], lead(written_, now));
}

void MixTimeline::micStarted(Time now) {
  if (micWatched_) return;  // its first block came first
  micWatched_ = true;
  lastMic_ = now;
}

void MixTimeline::micUnavailable() {
  if (pacer_ == Pacer::none) pacer_ = Pacer::system;
}

int64_t MixTimeline::finish() {
  const int64_t rest = pacer_ == Pacer::system ? queue_.depth() : 0;
  pacer_ = Pacer::none;
  micWatched_ = false;
  return rest;
}

MixTimeline::MicPlan MixTimeline::onMic(int64_t n, Time now) {
  MicPlan plan;
  micWatched_ = true;
  // Sooner than three quarters of its length after the block before: a backlog.
  const bool burst = (now - lastMic_) * 4 * kRate < std::chrono::seconds(3 * n);
  lastMic_ = now;
  micBlock_ = n;
  queue_.holdForBlock(n);
  // The stream begins with this block: older system audio is not part of it.
  if (pacer_ == Pacer::none) queue_.trimForFirstBlock(n, now);
  if (stalled_) {
    plan.change = Change::micResumed;
    resumedAt_ = now;
  }
  pacer_ = Pacer::mic;
  stalled_ = false;
  plan.skip = lateSamples(n, now, burst);
  if (plan.skip == n) return plan;
  plan.take = queue_.takeForBlock(n - plan.skip, now);
  if (stopping_) plan.take.inserted = 0;
  noteWritten(n - plan.skip, now);
  return plan;
}

void MixTimeline::noteSystem(Time now) {
  // A default Time means that no system audio has come yet.
  if (lastSystem_ == Time{} || now - lastSystem_ >= kStallTime) systemSince_ = now;
  lastSystem_ = now;
}

std::chrono::nanoseconds MixTimeline::stallTimeFor(int64_t block) {
  const std::chrono::duration<double> length(static_cast<double>(block) / kRate);
  return std::max<std::chrono::nanoseconds>(
      kStallTime, std::chrono::duration_cast<std::chrono::nanoseconds>(length) + kStallTime / 2);
}

bool MixTimeline::micOverdue(Time now) const {
  if (!micWatched_ || stopping_ || stalled_ || pacer_ == Pacer::system) return false;
  return now - std::max(lastMic_, systemSince_) >= stallTimeFor(micBlock_);
}

MixTimeline::SystemPlan MixTimeline::onSystem(const float* samples, int64_t n, Time now) {
  SystemPlan plan;
  plan.cut = queue_.push(samples, n, now);
  noteSystem(now);
  if (micOverdue(now)) {
    pacer_ = Pacer::system;
    stalled_ = true;
    pacedForMic_ = 0;
    plan.change = Change::micStalled;
  }
  if (pacer_ == Pacer::system) plan.paced = queue_.surplus(micBlock_);
  if (stalled_) pacedForMic_ += plan.paced;
  noteWritten(plan.paced, now);
  return plan;
}

}  // namespace mivex
