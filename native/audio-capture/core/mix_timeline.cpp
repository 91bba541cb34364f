#include "core/mix_timeline.h"

#include <algorithm>

namespace mivex {

void MixTimeline::start() {
  queue_.clear();
  pacer_ = Pacer::none;
  micWatched_ = stalled_ = stopping_ = false;
  lastMic_ = lastSystem_ = systemSince_ = Time{};
  micBlock_ = kDefaultMicBlock;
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
  pacer_ = Pacer::mic;
  stalled_ = false;
  plan.take = queue_.takeForBlock(n, now);
  if (stopping_) plan.take.inserted = 0;
  return plan;
}

void MixTimeline::noteSystem(Time now) {
  if (lastSystem_ == Time{} || now - lastSystem_ >= kStallTime) systemSince_ = now;
  lastSystem_ = now;
}

bool MixTimeline::micOverdue(Time now) const {
  if (!micWatched_ || stopping_ || stalled_ || pacer_ == Pacer::system) return false;
  return now - (micOnly_ ? lastMic_ : std::max(lastMic_, systemSince_)) >= kStallTime;
}

MixTimeline::Change MixTimeline::checkMic(Time now) {
  if (!micOnly_ || !micOverdue(now)) return Change::none;
  stalled_ = true;
  return Change::micStalled;
}

MixTimeline::SystemPlan MixTimeline::onSystem(const float* samples, int64_t n, Time now) {
  SystemPlan plan;
  plan.cut = queue_.push(samples, n, now);
  noteSystem(now);
  if (micOverdue(now)) {
    pacer_ = Pacer::system;
    stalled_ = true;
    plan.change = Change::micStalled;
  }
  if (pacer_ == Pacer::system) plan.paced = queue_.surplus(micBlock_);
  return plan;
}

}  // namespace mivex
