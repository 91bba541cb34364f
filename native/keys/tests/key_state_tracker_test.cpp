/*
 * Feeds kernel-style key events from numbered devices to the tracker and compares what its sink
 * receives, recorded as text. The streams pin how several keyboards merge into one state: a
 * modifier goes down with its first holder and up with its last, while other keys matter for their
 * presses and repeats. Device numbers are mere labels here; no device is opened.
 */
#include "backends/shared/key_state_tracker.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <string>
#include <vector>

#include "core/modifier_flags.h"

namespace mivex {
namespace {

// Records what reaches the sink as text: "mod <code> <flags hex>" or "down".
class RecordingSink final : public KeyEventSink {
 public:
  void modifierChanged(int64_t keyCode, uint64_t flags) override {
    char text[48];
    // The # flag adds no 0x to a zero, so a change that leaves no flag set reads "mod 56 0".
    std::snprintf(text, sizeof text, "mod %lld %#llx", static_cast<long long>(keyCode),
                  static_cast<unsigned long long>(flags));
    seen.push_back(text);
  }
  void keyDown() override { seen.push_back("down"); }
  std::vector<std::string> seen;
};

// One recorded kernel event of one device.
struct Recorded {
  int device;
  input_event event;
};

Recorded ev(int device, uint16_t type, uint16_t code, int32_t value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return {device, event};
}
Recorded keyEv(int device, uint16_t code, int32_t value) {
  return ev(device, EV_KEY, code, value);
}
Recorded syn(int device) {
  return ev(device, EV_SYN, SYN_REPORT, 0);
}

// Feeds a recorded stream the way the evdev reader does.
std::vector<std::string> replay(const std::vector<Recorded>& stream) {
  RecordingSink sink;
  KeyStateTracker tracker(sink);
  for (const Recorded& r : stream) {
    // Sync records match neither test; they give the stream its kernel shape but do not reach the
    // tracker.
    if (r.event.type == EV_KEY) tracker.key(r.device, r.event.code, r.event.value);
    if (r.event.type == EV_LED && r.event.code == LED_CAPSL) tracker.capsLockLight(r.event.value);
  }
  return sink.seen;
}

TEST(KeyStateTracker, CombinesTwoInterleavedKeyboards) {
  auto seen = replay({
      keyEv(1, KEY_LEFTALT, 1),
      syn(1),
      keyEv(2, KEY_LEFTALT, 1),
      syn(2),  // already down on keyboard 1: no change
      keyEv(2, KEY_LEFTSHIFT, 1),
      syn(2),  // flags carry both held keys
      keyEv(1, KEY_LEFTALT, 0),
      syn(1),  // still down on keyboard 2
      keyEv(2, KEY_LEFTALT, 0),
      syn(2),
      keyEv(2, KEY_LEFTSHIFT, 0),
      syn(2),
  });
  // Six key events give four changes. Shift joins Option as 0x80000 | 0x20000 = 0xa0000, and the
  // Option release appears only when keyboard 2 lets go too.
  EXPECT_EQ(seen, (std::vector<std::string>{"mod 58 0x80000", "mod 56 0xa0000", "mod 58 0x20000",
                                            "mod 56 0"}));
}

// Value 2 is the kernel's auto-repeat. The letter's press and repeat make the two "down" entries,
// its release none.
TEST(KeyStateTracker, RepeatsOfModifiersAreNoChangeButRepeatsOfKeysAreKeyDowns) {
  auto seen = replay({
      keyEv(1, KEY_RIGHTSHIFT, 1),
      keyEv(1, KEY_RIGHTSHIFT, 2),
      keyEv(1, KEY_RIGHTSHIFT, 2),
      keyEv(1, KEY_A, 1),
      keyEv(1, KEY_A, 2),
      keyEv(1, KEY_A, 0),
      keyEv(1, KEY_RIGHTSHIFT, 0),
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"mod 60 0x20000", "down", "down", "mod 60 0"}));
}

// The flags add up: 0x80000 with Control is 0xc0000, with Command 0x1c0000, with fn 0x9c0000. The
// second Control and second Command key add no bit but are still reported, each under its own
// code.
TEST(KeyStateTracker, EachModifierSetsItsFlag) {
  auto seen = replay({
      keyEv(1, KEY_RIGHTALT, 1),
      keyEv(1, KEY_LEFTCTRL, 1),
      keyEv(1, KEY_RIGHTCTRL, 1),
      keyEv(1, KEY_LEFTMETA, 1),
      keyEv(1, KEY_RIGHTMETA, 1),
      keyEv(1, KEY_FN, 1),
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"mod 61 0x80000", "mod 59 0xc0000", "mod 62 0xc0000",
                                      "mod 55 0x1c0000", "mod 54 0x1c0000", "mod 63 0x9c0000"}));
}

TEST(KeyStateTracker, CapsLockFlagFollowsTheLockNotTheKey) {
  auto seen = replay({
      keyEv(1, KEY_CAPSLOCK, 1),
      ev(1, EV_LED, LED_CAPSL, 1),
      keyEv(1, KEY_CAPSLOCK, 0),
      keyEv(1, KEY_LEFTALT, 1),
      keyEv(1, KEY_LEFTALT, 0),
      keyEv(1, KEY_CAPSLOCK, 1),
      ev(1, EV_LED, LED_CAPSL, 0),
      keyEv(1, KEY_CAPSLOCK, 0),
  });
  // Each stroke of the lock key gives two changes that both carry the new state, and Option
  // pressed while the lock is on reads 0x80000 | 0x10000 = 0x90000.
  EXPECT_EQ(seen, (std::vector<std::string>{"mod 57 0x10000", "mod 57 0x10000", "mod 58 0x90000",
                                            "mod 58 0x10000", "mod 57 0", "mod 57 0"}));
}

// Mouse buttons also arrive as EV_KEY, yet only the final press of B may count; the release of a
// Shift never seen going down must not produce a change.
TEST(KeyStateTracker, ReleasesAndButtonsThatAreNoKeyPresses) {
  auto seen = replay({
      keyEv(1, KEY_LEFTSHIFT, 0),  // held before the tool started
      keyEv(1, KEY_B, 0),
      keyEv(1, BTN_LEFT, 1),
      keyEv(1, BTN_LEFT, 0),
      keyEv(1, KEY_B, 1),
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"down"}));
}

TEST(KeyStateTracker, DroppedDeviceReleasesOnlyWhatNoOtherDeviceHolds) {
  RecordingSink sink;
  KeyStateTracker tracker(sink);
  tracker.key(1, KEY_LEFTALT, 1);
  tracker.key(1, KEY_LEFTCTRL, 1);
  tracker.key(2, KEY_LEFTCTRL, 1);
  tracker.dropDevice(1);
  // Dropping the device again must add nothing: the first drop released Option and left Control,
  // 0x40000, held by device 2.
  tracker.dropDevice(1);
  tracker.key(2, KEY_LEFTCTRL, 0);
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"mod 58 0x80000", "mod 59 0xc0000",
                                                 "mod 58 0x40000", "mod 59 0"}));
}

}  // namespace
}  // namespace mivex
