// Random key event sequences: every double line ends a double tap of its own —
// two quick, clean taps of the same modifier since the line before — so one
// double tap never gives two lines. The same events held: every hold down comes
// at least the minimum after its press and is ended by one up or cancel before the
// next down.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "core/detector.h"
#include "core/hold_detector.h"
#include "core/modifier_flags.h"

namespace mivex::fuzz {
namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// Mod keys on both sides, other modifiers, and an unknown code.
constexpr std::array<int64_t, 7> kKeyCodes = {58, 61, 56, 60, 55, 59, 57};
constexpr std::array<uint64_t, 6> kFlags = {FLAG_CAPS_LOCK, FLAG_SHIFT,   FLAG_CONTROL,
                                            FLAG_OPTION,    FLAG_COMMAND, FLAG_FN};

// What the sequence says about one modifier since its last line.
struct ModHistory {
  int releases = 0;                   // releases of its key since the last line
  std::optional<double> lastRelease;  // of its key, clean of other keys since
};

constexpr double kHoldMin = 0.2;

// Checks the hold lines as they come: down, then up or cancel, and so on.
struct HoldChecker {
  bool down = false;
  void line(const EventLine& line) {
    require(line.at("type") == "hold" && modFromString(line.at("key").text()));
    const std::string& state = line.at("state");
    if (state == "down") {
      require(!down && line.size() == 3);
      down = true;
    } else {
      require(down && (state == "cancel" || state == "up"));
      if (state == "up")
        require(line.at("held_ms").isNumber() &&
                std::stol(line.at("held_ms").text()) >= kHoldMin * 1000 - 1);
      down = false;
    }
  }
};

uint64_t flagsWord(FuzzedDataProvider& input) {
  uint64_t flags = 0;
  for (uint64_t bit : kFlags)
    if (input.ConsumeBool()) flags |= bit;
  return flags;
}

}  // namespace
}  // namespace mivex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mivex;
  using namespace mivex::fuzz;
  FuzzedDataProvider input(data, size);
  int lines = 0;
  std::optional<Mod> lineMod;
  Detector detector([&](const EventLine& line) {
    ++lines;
    lineMod = modFromString(line.at("key").text());
    require(line.size() == 2 && line.at("type") == "double" && lineMod);
  });
  HoldChecker holds;
  HoldDetector hold([&](const EventLine& line) { holds.line(line); }, TriggerKeys::standard(),
                    kHoldMin);
  std::array<ModHistory, 2> history;
  double now = 0;
  while (input.remaining_bytes() > 0) {
    now += input.ConsumeIntegralInRange(0, 600) / 1000.0;
    if (input.ConsumeIntegralInRange(0, 3) == 0) hold.tick(now);
    const int before = lines;
    if (input.ConsumeIntegralInRange(0, 7) == 0) {
      detector.keyDown();
      hold.otherKeyDown(now);
      require(lines == before);
      for (auto& h : history) h.lastRelease.reset();
      continue;
    }
    const int64_t keyCode = input.PickValueInArray(kKeyCodes);
    const uint64_t flags = flagsWord(input);
    detector.flagsChanged(keyCode, flags, now);
    hold.flagsChanged(keyCode, flags, now);
    require(lines - before <= 1);
    const auto found = MOD_KEYS.find(keyCode);
    if (found == MOD_KEYS.end()) {
      require(lines == before);
      for (auto& h : history) h.lastRelease.reset();
      continue;
    }
    const Mod mod = found->second;
    ModHistory& h = history[static_cast<size_t>(mod)];
    const bool release = (flags & downBit(mod)) == 0;
    if (release) ++h.releases;
    if (lines == before) {
      if (release) h.lastRelease = now;
      continue;
    }
    // A line: on this key's release, two taps since the last line, the first
    // released no longer ago than a double tap allows.
    require(release && lineMod == mod && h.releases >= 2);
    require(h.lastRelease && now - *h.lastRelease <= DOUBLE_MAX);
    h = {};
  }
  hold.sourceLost(now);
  require(!holds.down);
  return 0;
}
