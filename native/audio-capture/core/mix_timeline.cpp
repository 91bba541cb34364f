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
  catchingUp_ = handingBack_ = false;
  firstWrite_ = floorSince_ = Time{};
  leadFloor_[0] = leadFloor_[1] = kNoFloor;
}

double MixTimeline::lead(int64_t written, Time now) const {
  return static_cast<double>(written) -
         std::chrono::duration<double>(now - firstWrite_).count() * kRate;
}

int64_t MixTimeline::lateSamples(int64_t n, Time now) {
  if (pacedForMic_ == 0 || leadFloor() == kNoFloor) return 0;
  const double past = lead(written_ + n, now) - leadFloor();
  constexpr double kLimit = std::chrono::duration<double>(kAheadLimit).count() * kRate;
  // A burst at the hand-back that the queue cannot cover would leave a hole in the
  // system audio: what of it stands past the stream's mark is dropped too.
  const int64_t uncovered = handingBack_ ? std::max<int64_t>(0, n - queue_.depth()) : 0;
  if (past > kLimit || uncovered > 0) catchingUp_ = true;
  const int64_t ahead = catchingUp_ && past > 0 ? static_cast<int64_t>(past) : 0;
  // Until system audio comes again, the part of a block the queue cannot cover is
  // dropped whatever the mark says: its span was paced, and mixing it would empty the
  // queue and hold the system audio back.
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
  lastMic_ = now;
  micBlock_ = n;
  // The stream begins with this block: older system audio is not part of it.
  if (pacer_ == Pacer::none) queue_.trimForFirstBlock(n, now);
  if (stalled_) plan.change = Change::micResumed;
  handingBack_ = stalled_ || handingBack_;
  pacer_ = Pacer::mic;
  stalled_ = false;
  plan.skip = lateSamples(n, now);
  if (plan.skip == n) return plan;
  plan.take = queue_.takeForBlock(n - plan.skip, now);
  if (stopping_) plan.take.inserted = 0;
  noteWritten(n - plan.skip, now);
  return plan;
}

void MixTimeline::noteSystem(Time now) {
  if (lastSystem_ == Time{} || now - lastSystem_ >= kStallTime) systemSince_ = now;
  lastSystem_ = now;
}

bool MixTimeline::micOverdue(Time now) const {
  if (!micWatched_ || stopping_ || stalled_ || pacer_ == Pacer::system) return false;
  return now - std::max(lastMic_, systemSince_) >= kStallTime;
}

MixTimeline::SystemPlan MixTimeline::onSystem(const float* samples, int64_t n, Time now) {
  SystemPlan plan;
  plan.cut = queue_.push(samples, n, now);
  noteSystem(now);
  // The burst that came back with the microphone ends with the next system audio.
  if (pacer_ == Pacer::mic) handingBack_ = false;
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
