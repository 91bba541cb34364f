#include "core/capture_cues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mivex {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
using Lines = std::vector<std::string>;
constexpr SourceKind kMic = SourceKind::microphone;
constexpr SourceKind kSystem = SourceKind::monitor;

std::string firstAudio(int ms, const char* source) {
  return "{\"type\":\"status\",\"msg\":\"first_audio\",\"latency_ms\":" + std::to_string(ms) +
         ",\"source\":\"" + source + "\"}\n";
}

const std::string kSwitched =
    "{\"type\":\"status\",\"msg\":\"mic_profile_changed\",\"card\":\"bluez_card.1\","
    "\"old_profile\":\"a2dp-sink\",\"new_profile\":\"headset-head-unit\"}\n";

// The cues on a clock that the test moves; blocks and switches arrive at its time.
class CaptureCuesTest : public testing::Test {
 protected:
  void arm(SourceKind leading) { cues_.arm(now_, leading); }
  void after(std::chrono::milliseconds ms) { now_ += ms; }
  void switched() { cues_.profileChanged("bluez_card.1", "a2dp-sink", "headset-head-unit"); }

  Time now_{std::chrono::seconds(100)};
  Lines lines_;
  CaptureCues cues_{[this](std::string_view line) { lines_.emplace_back(line); },
                    [this] { return now_; }};
};

TEST_F(CaptureCuesTest, OnlyTheLeadingSourcesFirstBlockOfEachCaptureIsTold) {
  arm(kMic);
  cues_.release();
  after(30ms);
  cues_.blockArrived(kSystem);
  after(45ms);
  cues_.blockArrived(kMic);
  after(20ms);
  cues_.blockArrived(kMic);
  EXPECT_EQ(lines_, (Lines{firstAudio(75, "mic")}));
  cues_.disarm();
  cues_.blockArrived(kMic);

  lines_.clear();
  arm(kSystem);
  cues_.release();
  cues_.blockArrived(kMic);
  after(12ms);
  cues_.blockArrived(kSystem);
  EXPECT_EQ(lines_, (Lines{firstAudio(12, "system")}));
}

TEST_F(CaptureCuesTest, ABlockBeforeCaptureStartedIsToldAfterItWithItsOwnTime) {
  arm(kMic);
  after(8ms);
  cues_.blockArrived(kMic);
  EXPECT_TRUE(lines_.empty());
  after(5ms);
  cues_.release();
  cues_.blockArrived(kMic);
  EXPECT_EQ(lines_, (Lines{firstAudio(8, "mic")}));
}

TEST_F(CaptureCuesTest, NoCueOutsideACapture) {
  cues_.blockArrived(kMic);
  switched();
  arm(kMic);
  cues_.release();
  cues_.disarm();
  cues_.blockArrived(kMic);
  switched();
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CaptureCuesTest, AProfileSwitchCountsWhileTheMicrophoneOpens) {
  struct Case {
    SourceKind leading;
    bool audio;                      // the first block came before the switch
    std::chrono::milliseconds wait;  // from then to the switch
    bool told;
  };
  const Case cases[] = {
      {kMic, false, 5000ms, true},  // still waiting for the first audio
      {kMic, true, 0ms, true},
      {kMic, true, CaptureCues::kProfileWindow, true},
      {kMic, true, CaptureCues::kProfileWindow + 1ms, false},
      {kSystem, false, 0ms, false},  // no microphone opens
  };
  for (const Case& c : cases) {
    lines_.clear();
    arm(c.leading);
    cues_.release();
    if (c.audio) cues_.blockArrived(c.leading);
    lines_.clear();
    after(c.wait);
    switched();
    EXPECT_EQ(lines_, c.told ? Lines{kSwitched} : Lines{})
        << "audio " << c.audio << ", " << c.wait.count() << " ms";
    cues_.disarm();
  }
}

}  // namespace
}  // namespace mivex
