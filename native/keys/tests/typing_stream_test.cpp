// Ordinary typing through the real sources: a generated stream of 10 000 key events
// (words with capitals, Alt+Tab, Ctrl+C, Enter, Backspace) gives no double and no
// hold line, replayed by umockdev as evdev nodes and typed by xdotool on Xvfb. Both
// triggers listen to the same stream at once.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/umockdev_bed.h"

namespace mivex::test {
namespace {

const std::string kReady = R"({"type":"ready"})";

struct Stroke {
  double gap;  // seconds since the previous stroke
  uint16_t code;
  bool down;
};

// Chords keep a typist's pace: the first key follows its modifier within 20-90 ms,
// inside the hold minimum as a person's does. Letters follow each other at 0-2 ms so
// that the whole stream replays in well under a minute. It ends with a sentinel that
// each trigger reports: two taps of right Alt, then right Alt held for 0.5 s.
class TypingStream {
 public:
  explicit TypingStream(size_t events) {
    std::mt19937 random(20261221);
    auto ms = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(random) / 1000.0;
    };
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const uint16_t letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                KEY_L, KEY_M, KEY_N, KEY_O, KEY_R, KEY_S, KEY_T, KEY_U, KEY_W};
    auto letter = [&] { return letters[pick(sizeof letters / sizeof *letters)]; };
    auto tap = [&](uint16_t code, double gap) {
      add(gap, code, true);
      add(ms(0, 2), code, false);
    };
    while (strokes_.size() < events) {
      int kind = pick(20);
      if (kind == 0) {  // Alt+Tab, once or twice
        add(ms(0, 2), KEY_LEFTALT, true);
        tap(KEY_TAB, ms(20, 90));
        if (pick(2)) tap(KEY_TAB, ms(0, 2));
        add(ms(0, 2), KEY_LEFTALT, false);
      } else if (kind == 1) {  // Ctrl+C
        add(ms(0, 2), KEY_LEFTCTRL, true);
        tap(KEY_C, ms(20, 90));
        add(ms(0, 2), KEY_LEFTCTRL, false);
      } else if (kind == 2) {
        tap(pick(2) ? KEY_ENTER : KEY_BACKSPACE, ms(0, 2));
      } else {
        // A word, a capital first in a third of them, the shift released after or
        // before its letter; now and then two capitals.
        if (pick(4) == 0) {
          uint16_t shift = pick(4) ? KEY_LEFTSHIFT : KEY_RIGHTSHIFT;
          add(ms(0, 2), shift, true);
          uint16_t first = letter();
          add(ms(20, 90), first, true);
          if (pick(5) == 0) tap(letter(), ms(0, 2));
          if (pick(2)) {
            add(ms(0, 2), first, false);
            add(ms(0, 2), shift, false);
          } else {
            add(ms(0, 2), shift, false);
            add(ms(0, 2), first, false);
          }
        }
        for (int n = 2 + pick(6); n > 0; --n) tap(letter(), ms(0, 2));
        tap(KEY_SPACE, ms(0, 2));
      }
    }
    add(0.5, KEY_RIGHTALT, true);
    add(0.05, KEY_RIGHTALT, false);
    add(0.05, KEY_RIGHTALT, true);
    add(0.05, KEY_RIGHTALT, false);
    add(0.5, KEY_RIGHTALT, true);
    add(0.5, KEY_RIGHTALT, false);
  }

  const std::vector<Stroke>& strokes() const { return strokes_; }

  std::vector<FakeEvent> replay(double start) const {
    std::vector<FakeEvent> events;
    double at = start;
    for (const Stroke& s : strokes_) {
      at += s.gap;
      auto event = keyEvent(at, s.code, s.down ? 1 : 0);
      events.insert(events.end(), event.begin(), event.end());
    }
    return events;
  }

  // An xdotool command chain by X key code (evdev code + 8).
  std::vector<std::string> xdotool(const std::string& display) const {
    std::vector<std::string> argv = {"env", "DISPLAY=" + display, "xdotool"};
    for (const Stroke& s : strokes_) {
      if (s.gap >= 0.02) argv.insert(argv.end(), {"sleep", std::to_string(s.gap)});
      argv.insert(argv.end(),
                  {s.down ? "keydown" : "keyup", "--delay", "0", std::to_string(s.code + 8)});
    }
    return argv;
  }

 private:
  void add(double gap, uint16_t code, bool down) { strokes_.push_back({gap, code, down}); }

  std::vector<Stroke> strokes_;
};

constexpr size_t kEvents = 10'000;

std::string harness(const std::string& script) {
  const char* dir = std::getenv("MIVEX_X11_HARNESS");
  return std::string(dir ? dir : "test-harness/x11") + "/" + script;
}

const std::vector<std::string> kTriggers = {"MIVEX_KEYS_TRIGGER=double", "MIVEX_KEYS_TRIGGER=hold"};

// What each trigger writes for the stream: the sentinel alone.
const std::vector<std::string> kSentinel[] = {
    {kReady, R"({"key":"option","type":"double"})"},
    {kReady, R"({"key":"option","state":"down","type":"hold"})", "up"},
};

// Waits for the sentinel's lines (the replay may run behind its clock on a busy
// machine), ends the tools and checks that nothing else came.
void expectOnlySentinel(std::vector<std::unique_ptr<ChildProcess>>& tools) {
  for (size_t i = 0; i < tools.size(); ++i) {
    tools[i]->waitForLines(kSentinel[i].size(), 120);
    tools[i]->closeInput();
    EXPECT_EQ(tools[i]->waitForExit(10), 0) << kTriggers[i];
    std::vector<std::string> lines = tools[i]->lines();
    if (i == 1 && lines.size() == 3 && lines[2].find(R"("state":"up")") != std::string::npos) {
      lines[2] = "up";
    }
    EXPECT_EQ(lines, kSentinel[i]) << kTriggers[i] << ": " << tools[i]->errorText();
  }
}

TEST(TypingStream, HasItsShape) {
  TypingStream stream(kEvents);
  size_t downs = 0, shifts = 0, alts = 0;
  for (const Stroke& s : stream.strokes()) {
    downs += s.down;
    shifts += s.down && (s.code == KEY_LEFTSHIFT || s.code == KEY_RIGHTSHIFT);
    alts += s.down && s.code == KEY_LEFTALT;
  }
  EXPECT_GE(stream.strokes().size(), kEvents);
  EXPECT_EQ(downs * 2, stream.strokes().size()) << "every press has its release";
  EXPECT_GT(shifts, 150u);
  EXPECT_GT(alts, 40u);
}

TEST(TypingStream, NoTriggerFromEvdev) {
  TypingStream stream(kEvents);
  UmockdevBed bed({{"event7", true, stream.replay(1.0)}});
  std::vector<std::unique_ptr<ChildProcess>> tools;
  for (const auto& trigger : kTriggers) {
    tools.push_back(std::make_unique<ChildProcess>(ChildProcess::Options{
        bed.command({keysBinary()}),
        {trigger, umockdevAsanOptions()},
        {"DISPLAY", "MIVEX_KEYS_SOURCE", "WAYLAND_DISPLAY", "MIVEX_KEYS_KEYS"}}));
  }
  expectOnlySentinel(tools);
}

TEST(TypingStream, NoTriggerFromX11) {
  FILE* started = popen(harness("start-xvfb").c_str(), "r");
  char text[64] = {};
  std::string display, pid;
  if (started && fgets(text, sizeof text, started)) std::istringstream(text) >> display >> pid;
  if (started) pclose(started);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  std::vector<std::unique_ptr<ChildProcess>> tools;
  for (const auto& trigger : kTriggers) {
    tools.push_back(std::make_unique<ChildProcess>(
        ChildProcess::Options{{keysBinary()},
                              {trigger, "DISPLAY=" + display, "MIVEX_KEYS_SOURCE=x11"},
                              {"MIVEX_KEYS_KEYS"}}));
    EXPECT_EQ(tools.back()->waitForLines(1, 10), std::vector<std::string>{kReady});
  }
  TypingStream stream(kEvents);
  EXPECT_EQ(ChildProcess({stream.xdotool(display)}).waitForExit(120), 0);
  expectOnlySentinel(tools);
  ChildProcess({{harness("stop-xvfb"), pid}}).waitForExit(5);
}

}  // namespace
}  // namespace mivex::test
