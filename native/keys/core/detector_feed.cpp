/*
 * Passes key events straight to the detector, reading the clock at the moment a modifier change is
 * handled.
 */
#include "core/detector_feed.h"

#include <utility>

namespace mivex {

DetectorFeed::DetectorFeed(Detector& detector, Clock clock)
    : detector_(detector), clock_(std::move(clock)) {}

void DetectorFeed::modifierChanged(int64_t keyCode, uint64_t flags) {
  detector_.flagsChanged(keyCode, flags, clock_());
}

void DetectorFeed::keyDown() {
  detector_.keyDown();
}

}  // namespace mivex
