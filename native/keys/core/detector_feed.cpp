/*
 * Forwards each source event to the trigger with a fresh clock reading; the clock must be the one
 * the event loop passes to tick(), since the trigger compares the two.
 */
#include "core/detector_feed.h"

#include <utility>

namespace mivex {

DetectorFeed::DetectorFeed(KeyTrigger& trigger, Clock clock)
    : trigger_(trigger), clock_(std::move(clock)) {}

void DetectorFeed::modifierChanged(int64_t keyCode, uint64_t flags) {
  trigger_.flagsChanged(keyCode, flags, clock_());
}

void DetectorFeed::keyDown() {
  trigger_.otherKeyDown(clock_());
}

void DetectorFeed::buttonDown() {
  trigger_.buttonDown(clock_());
}

void DetectorFeed::sourceLost() {
  trigger_.sourceLost(clock_());
}

}  // namespace mivex
