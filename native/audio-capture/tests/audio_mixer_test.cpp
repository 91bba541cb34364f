#include "core/audio_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/pcm_sink.h"
#include "support/captured_streams.h"
#include "support/stdout_pcm.h"

namespace mivex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

constexpr int64_t kTarget = SystemQueue::kTargetSamples;
constexpr size_t kBlock = 320;  // 20 ms

class CollectingSink : public PcmSink {
 public:
  void write(const uint8_t* bytes, size_t size) override {
    std::lock_guard<std::mutex> guard(lock_);
    bytes_.append(reinterpret_cast<const char*>(bytes), size);
  }
  // The samples written since the last call.
  std::vector<int16_t> take() {
    std::lock_guard<std::mutex> guard(lock_);
    return test::int16Samples(std::exchange(bytes_, {}));
  }

 private:
  std::mutex lock_;
  std::string bytes_;  // GUARDED_BY(lock_)
};

std::string debugLine(const std::string& msg) {
  return "{\"type\":\"debug\",\"msg\":\"" + msg + "\"}";
}

// System audio whose every sample is known by its 16-bit value: sample k of the
// stream is (2 (k mod 15000) + 100) / 32767, so the mix with a silent microphone
// tells which system sample went where.
float systemSample(int64_t k) {
  return static_cast<float>(2 * (k % 15000) + 100) / 32767.0f;
}

SampleBlock systemBlock(int64_t first, size_t count) {
  SampleBlock block(count);
  for (size_t i = 0; i < count; ++i) block[i] = systemSample(first + static_cast<int64_t>(i));
  return block;
}

// What the stream shows of the system audio: the index of each non-silent sample.
std::vector<int64_t> systemIndices(const std::vector<int16_t>& pcm) {
  static const std::map<int16_t, int64_t> index = [] {
    std::map<int16_t, int64_t> m;
    for (int64_t k = 0; k < 15000; ++k) m[toInt16Sample(systemSample(k))] = k;
    return m;
  }();
  std::vector<int64_t> out;
  for (int16_t s : pcm) {
    if (s == 0) continue;
    auto it = index.find(s);
    out.push_back(it == index.end() ? -1 : it->second);
  }
  return out;
}

// Samples of the system audio that went missing or came twice between first and last.
int64_t systemBreaks(const std::vector<int16_t>& pcm) {
  std::vector<int64_t> seen = systemIndices(pcm);
  int64_t breaks = 0;
  for (size_t i = 1; i < seen.size(); ++i) breaks += seen[i] != (seen[i - 1] + 1) % 15000;
  return breaks;
}

// Silent samples between the first and the last system sample the stream carries: a hole
// where the system audio was held back while the microphone was written alone.
int64_t systemHoles(const std::vector<int16_t>& pcm) {
  const auto first = std::find_if(pcm.begin(), pcm.end(), [](int16_t s) { return s != 0; });
  const auto last = std::find_if(pcm.rbegin(), pcm.rend(), [](int16_t s) { return s != 0; });
  if (first == pcm.end()) return 0;
  return std::count(first, last.base(), int16_t{0});
}

class AudioMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mivex-mixer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    VERBOSE_AUDIO = false;
    fs::remove_all(dir_);
  }

  // Runs fn with standard error captured; returns its lines.
  template <class Fn>
  std::vector<std::string> run(Fn&& fn) {
    test::CapturedStreams streams;
    fn();
    return streams.stderrLines();
  }

  // Samples of a WAV file written by a closed recording; checks the header sizes.
  std::vector<int16_t> wavSamples(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GE(bytes.size(), 44u) << name;
    if (bytes.size() < 44) return {};
    uint32_t dataBytes = 0;
    for (int i = 0; i < 4; ++i)
      dataBytes |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[40 + i])) << (8 * i);
    EXPECT_EQ(dataBytes, bytes.size() - 44) << name;
    return test::int16Samples(bytes.substr(44));
  }

  // A microphone that paces: one block to start the stream, then enough system audio
  // to prime the queue at the next block.
  void startMicPacing() {
    mixer_.pushMic(SampleBlock(kBlock, 0.0f));
    mixer_.pushSystem(SampleBlock(static_cast<size_t>(kTarget) + kBlock, 0.25f));
    sink_.take();
  }

  Time now_ = Time{} + 1h;
  AudioMixer::Clock clock_ = [this] { return now_; };
  CollectingSink sink_;
  std::vector<std::string> levels_;
  DropReporter drops_{clock_};
  AudioMixer mixer_{sink_, [this](std::string_view line) { levels_.emplace_back(line); }, drops_,
                    clock_};
  fs::path dir_;
};

TEST_F(AudioMixerTest, EmptyBlocksWriteNothingAndCountNothing) {
  VERBOSE_AUDIO = true;
  auto lines = run([&] {
    mixer_.pushMic({});
    mixer_.pushSystem({});
    mixer_.setSystemOnly(true);
    mixer_.pushSystem({});
  });
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_TRUE(lines.empty());
  mixer_.setSystemOnly(false);
  lines = run([&] { mixer_.pushMic({0.0f}); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"mix#1 micN=1 "), std::string::npos) << lines[0];
}

TEST_F(AudioMixerTest, SystemAudioIsMixedOnceTheTargetIsQueuedBeyondTheBlock) {
  VERBOSE_AUDIO = true;
  auto lines = run([&] {
    mixer_.pushMic({0.5f, 0.5f});  // the stream begins
    mixer_.pushSystem(SampleBlock(kTarget + 1, 0.25f));
    mixer_.pushMic({0.5f, 0.5f});
    mixer_.pushSystem({0.25f});
    mixer_.pushMic({0.5f, 0.5f});
  });
  EXPECT_EQ(sink_.take(), (std::vector<int16_t>{16383, 16383, 16383, 16383, 24575, 24575}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                debugLine("mix#1 micN=2 sysAvail=0 micRms=0.5000 sysRms=0.0000 clipped=0 "
                          "maxAbsMixed=0.5000 sysQueue=0 sysDepth=0.0 sysPpm=0.0 pace=mic"),
                debugLine("mix#2 micN=2 sysAvail=0 micRms=0.5000 sysRms=0.0000 clipped=0 "
                          "maxAbsMixed=0.5000 sysQueue=641 sysDepth=0.0 sysPpm=0.0 pace=mic"),
                debugLine("mix#3 micN=2 sysAvail=2 micRms=0.5000 sysRms=0.2500 clipped=0 "
                          "maxAbsMixed=0.7500 sysQueue=640 sysDepth=642.0 sysPpm=0.0 "
                          "pace=mic")}));
}

// Mic blocks go out bit for bit as the 16-bit rule converts them; mixBlock's own
// tests cover every edge value and the mix with system audio.
TEST_F(AudioMixerTest, MicrophoneAloneConvertsByTheSixteenBitRule) {
  const SampleBlock mic = {1.0f, -1.0f, 2.0f, -2.0f, std::nanf(""), 0.75f, 0.5f, -0.5f, -0.0f};
  mixer_.pushMic(mic);
  std::vector<int16_t> want;
  for (float v : mic) want.push_back(toInt16Sample(v));
  EXPECT_EQ(sink_.take(), want);
}

// 20 ms blocks with two samples beyond full scale each: the first block is told at once,
// the next second's at its end, the rest when the capture ends, and a new capture
// counts afresh.
TEST_F(AudioMixerTest, ClippingIsToldAtMostOnceASecondAndTheRestAtTheCapturesEnd) {
  auto clipped = [](int n) {
    return "{\"type\":\"warn\",\"msg\":\"audio_clipped samples=" + std::to_string(n) + "\"}";
  };
  SampleBlock loud(kBlock, 0.5f);
  loud[0] = 1.5f;
  loud[1] = -2.0f;
  auto lines = run([&] {
    for (int i = 0; i < 60; ++i, now_ += 20ms) mixer_.pushMic(loud);
    mixer_.pushMic(SampleBlock(kBlock, 1.0f));  // full scale is not clipping
    mixer_.beginStop();
    mixer_.endCapture();
  });
  EXPECT_EQ(lines, (std::vector<std::string>{clipped(2), clipped(100), clipped(18)}));
  mixer_.clearQueues();
  lines = run([&] { mixer_.pushMic(loud); });
  EXPECT_EQ(lines, std::vector<std::string>{clipped(2)});
}

TEST_F(AudioMixerTest, SystemQueueCapLossesAreCounted) {
  startMicPacing();
  mixer_.pushMic(SampleBlock(kBlock, 0.0f));  // primes: the target stays
  sink_.take();
  auto lines = run([&] {
    mixer_.pushSystem(SampleBlock(10000, 0.5f));
    mixer_.pushMic(SampleBlock(kBlock, 0.0f));
  });
  EXPECT_EQ(drops_.total(DropSource::system), kTarget + 10000 - 8000);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "{\"type\":\"warn\",\"msg\":\"audio_dropped source=system samples=2640\"}"}));
  EXPECT_EQ(sink_.take(), std::vector<int16_t>(kBlock, 16383));  // the newest
}

TEST_F(AudioMixerTest, ClearQueuesDropsPendingSystemAudio) {
  startMicPacing();
  mixer_.clearQueues();
  mixer_.pushMic({0.25f, 0.25f});
  EXPECT_EQ(sink_.take(), (std::vector<int16_t>{8191, 8191}));
}

TEST_F(AudioMixerTest, LevelsLineForEverySecondOfOutputWhicheverSourcePaces) {
  for (int push = 0; push < 50; ++push) mixer_.pushMic(SampleBlock(kBlock, 0.5f));
  EXPECT_EQ(levels_,
            std::vector<std::string>{"{\"type\":\"levels\",\"mic\":0.50000,\"system\":0.00000}\n"});
  mixer_.clearQueues();
  mixer_.micUnavailable();
  levels_.clear();
  // Three blocks prime the queue (the target and one block stay queued), then each
  // push writes one block: 50 of them make a second.
  for (int push = 0; push < 53; ++push) mixer_.pushSystem(SampleBlock(kBlock, 0.25f));
  EXPECT_EQ(levels_,
            std::vector<std::string>{"{\"type\":\"levels\",\"mic\":0.00000,\"system\":0.25000}\n"});
}

TEST_F(AudioMixerTest, DebugLinesForFirstFiveAndEveryFiftiethBlock) {
  VERBOSE_AUDIO = true;
  auto lines = run([&] {
    for (int push = 0; push < 150; ++push) mixer_.pushMic({0.0f});
  });
  std::vector<std::string> numbers;
  for (const std::string& line : lines) {
    size_t at = line.find("mix#");
    ASSERT_NE(at, std::string::npos) << line;
    numbers.push_back(line.substr(at + 4, line.find(' ', at) - at - 4));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5", "50", "100", "150"}));
}

TEST_F(AudioMixerTest, NoDebugLinesWhenNotVerbose) {
  auto lines = run([&] { mixer_.pushMic({0.5f}); });
  EXPECT_TRUE(lines.empty());
}

// Scenarios on the fake clock, one 20 ms step per letter: B both sources deliver a
// block (system first), S system only, M microphone only, D system and two microphone
// blocks (a late microphone catching up), - neither; x begins the stop.
// A silent microphone lets the stream show every system sample it carries.
struct Scenario {
  const char* name;
  bool micStarts;  // else the microphone is unavailable at START
  std::string steps;
  std::vector<std::string> lines;
};

std::string repeat(const char* step, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += step;
  return s;
}

const std::string kStalled = "{\"type\":\"warn\",\"msg\":\"mic_stalled: no audio for 200 ms\"}";
const std::string kResumed = "{\"type\":\"status\",\"msg\":\"mic_resumed\"}";

TEST_F(AudioMixerTest, TimelineKeepsTimeWhateverTheSourcesDo) {
  const Scenario scenarios[] = {
      {"no microphone", false, repeat("S", 50), {}},
      {"microphone starts late", false, repeat("S", 25) + repeat("B", 25), {}},
      {"stall and return",
       true,
       repeat("B", 50) + repeat("S", 50) + repeat("B", 50),
       {kStalled, kResumed}},
      {"started microphone that never delivers", true, repeat("S", 20), {kStalled}},
      {"a late microphone is no stall",
       true,
       repeat("B", 10) + repeat("S", 8) + repeat("D", 8) + repeat("B", 10),
       {}},
      {"neither source", true, repeat("B", 10) + repeat("-", 50) + repeat("B", 10), {}},
      {"microphone alone", true, repeat("M", 50), {}},
      {"system ends before the microphone at STOP",
       true,
       repeat("B", 20) + "x" + repeat("M", 10),
       {}},
      {"system ends during capture: silence, no loss", true, repeat("B", 20) + repeat("M", 10), {}},
  };
  // The same steps give two tracks: the system audio's channel is the mix of a silent
  // microphone sample for sample, and the microphone's is silent.
  auto play = [&](const Scenario& s, bool tracks, std::vector<std::string>& lines) {
    CollectingSink sink;
    DropReporter drops(clock_);
    AudioMixer mixer(
        sink, [](std::string_view) {}, drops, clock_);
    mixer.setTracks(tracks);
    int64_t systemPushed = 0;
    lines = run([&] {
      mixer.clearQueues();
      s.micStarts ? mixer.micStarted() : mixer.micUnavailable();
      for (char step : s.steps) {
        if (step == 'x') {
          mixer.beginStop();
          continue;
        }
        if (step == 'B' || step == 'S' || step == 'D') {
          mixer.pushSystem(systemBlock(systemPushed, kBlock));
          systemPushed += kBlock;
        }
        if (step == 'B' || step == 'M' || step == 'D') mixer.pushMic(SampleBlock(kBlock, 0.0f));
        if (step == 'D') mixer.pushMic(SampleBlock(kBlock, 0.0f));
        now_ += 20ms;
      }
      mixer.endCapture();
      now_ += 2s;  // the drop reporter's next second
    });
    return sink.take();
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> lines;
    std::vector<int16_t> pcm = play(s, false, lines);
    const auto steps =
        static_cast<int64_t>(s.steps.size() - std::count(s.steps.begin(), s.steps.end(), '-') -
                             std::count(s.steps.begin(), s.steps.end(), 'x'));
    EXPECT_EQ(lines, s.lines);
    // One block of output for each step a source delivered, less what stays queued.
    EXPECT_LE(static_cast<int64_t>(pcm.size()), steps * static_cast<int64_t>(kBlock));
    EXPECT_GE(static_cast<int64_t>(pcm.size()), steps * static_cast<int64_t>(kBlock) - kTarget);
    EXPECT_EQ(systemBreaks(pcm), 0);

    std::vector<std::string> trackLines;
    const std::vector<int16_t> frames = play(s, true, trackLines);
    EXPECT_EQ(trackLines, lines);
    ASSERT_EQ(frames.size(), 2 * pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
      ASSERT_EQ(frames[2 * i], 0) << "microphone track, frame " << i;
      ASSERT_EQ(frames[2 * i + 1], pcm[i]) << "system track, frame " << i;
    }
  }
}

// Without system audio the watch finds the stall: once, 200 ms after the last block, and
// only in microphone-only mode; nothing is written while the microphone is silent.
TEST_F(AudioMixerTest, MicOnlyStallIsFoundByTheWatchAndEndsWithTheNextBlock) {
  // A source that posts 2 s at a time is awaited for its block and half the stall time.
  for (const auto& [block, stallMs] : {std::pair{kBlock, 200}, std::pair{100 * kBlock, 2100}}) {
    for (bool micOnly : {true, false}) {
      SCOPED_TRACE(std::string(micOnly ? "microphone only" : "default mode") + ", blocks of " +
                   std::to_string(block));
      mixer_.setMicOnly(micOnly);
      mixer_.clearQueues();
      std::vector<std::string> all = run([&] {
        for (int i = 0; i < 5; ++i, now_ += 20ms) mixer_.pushMic(SampleBlock(block, 0.25f));
      });
      int stalledAfterMs = 0;
      for (int ms = 0; ms <= 2400; ms += 10, now_ += 10ms) {
        auto lines = run([&] { mixer_.checkMic(); });
        if (!lines.empty() && stalledAfterMs == 0) stalledAfterMs = ms + 20;
        all.insert(all.end(), lines.begin(), lines.end());
      }
      auto last = run([&] {
        mixer_.pushMic(SampleBlock(block, 0.25f));
        mixer_.beginStop();
        mixer_.endCapture();
      });
      all.insert(all.end(), last.begin(), last.end());
      const std::vector<std::string> expected =
          micOnly ? std::vector<std::string>{kStalled, kResumed} : std::vector<std::string>{};
      EXPECT_EQ(all, expected);
      EXPECT_EQ(stalledAfterMs, micOnly ? stallMs : 0);
      EXPECT_EQ(sink_.take(), std::vector<int16_t>(6 * block, 8191));
    }
  }
}

// Microphone audio that arrives for a span system audio has already paced is dropped and
// reported, never written a second time: the stream keeps wall time. Fake clock, 20 ms a
// step; the microphone delivers its blocks per the pattern: a digit d is d blocks at once
// (a letter: 10 + its place in the alphabet), ',' one block 10 ms late, '.' none. System
// audio comes every step, or per its own pattern where a case has one (a digit d is d
// blocks at once, '.' none).
TEST_F(AudioMixerTest, LateMicrophoneAudioIsNotWrittenTwice) {
  struct Case {
    const char* name;
    std::string pattern;
    bool drops;
    std::string system = {};
    int stalls = -1;  // the mic_stalled lines, where a case counts them
  };
  const std::string held = repeat("1", 80) + repeat(".", 20) + "k";  // 20 blocks at once
  const Case cases[] = {
      {"held back 400 ms every 2 s", held + held + held + repeat("1", 50), true},
      // Only the wait for its first block is a stall: from then on its blocks are awaited.
      {"a source that posts 2 s at a time",
       repeat(".", 99) + "\x7f" + repeat(".", 99) + "\x7f" + repeat(".", 99) + "\x7f",
       true,
       {},
       1},
      {"back after a stall with nothing held back",
       repeat("1", 50) + repeat(".", 50) + repeat("1", 50), false},
      {"back after a stall with a short burst",
       repeat("1", 50) + repeat(".", 50) + "4" + repeat("1", 50), true},
      // Mixed, a burst would take the queue's margin, and system audio late by 40 ms
      // later on would leave a hole.
      {"back after a stall with a burst the queue could cover",
       repeat("1", 50) + repeat(".", 50) + "2" + repeat("1", 50), true,
       repeat("1", 116) + ".." + "3" + repeat("1", 32)},
      {"back after a stall on the system's beat",
       repeat("1", 50) + repeat(".", 50) + repeat("1", 50), false,
       repeat("1", 100) + repeat("2.", 25)},
      {"late, but within the stall time", repeat("1", 20) + repeat(".", 8) + "9" + repeat("1", 20),
       false},
      // The server's graph starts anew with the microphone: its monitor pauses meanwhile.
      {"back after a stall as system audio pauses",
       repeat("1", 50) + repeat(".", 50) + "1,11" + repeat("1", 46), true,
       repeat("1", 100) + "...." + "5" + repeat("1", 45)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink sink;
    DropReporter drops(clock_);
    AudioMixer mixer(
        sink, [](std::string_view) {}, drops, clock_);
    int64_t systemPushed = 0;
    auto lines = run([&] {
      mixer.clearQueues();
      mixer.micStarted();
      for (size_t at = 0; at < c.pattern.size(); ++at) {
        const char sys = c.system.empty() ? '1' : c.system[at];
        for (int i = 0; i < (sys == '.' ? 0 : sys - '0'); ++i) {
          mixer.pushSystem(systemBlock(systemPushed, kBlock));
          systemPushed += kBlock;
        }
        const char step = c.pattern[at];
        // A block of 2 s stands for itself: 100 blocks' worth at once.
        const int blocks = step == '.'                     ? 0
                           : step == '\x7f' || step == ',' ? 1
                           : std::isdigit(step)            ? step - '0'
                                                           : step - 'a' + 10;
        const size_t size = step == '\x7f' ? 100 * kBlock : kBlock;
        const auto late = step == ',' ? 10ms : 0ms;
        now_ += late;
        for (int i = 0; i < blocks; ++i) mixer.pushMic(SampleBlock(size, 0.0f));
        now_ += 20ms - late;
      }
      now_ += 2s;
      drops.reportDue();
    });
    const std::vector<int16_t> pcm = sink.take();
    EXPECT_NEAR(static_cast<int64_t>(pcm.size()), systemPushed, kTarget + kBlock)
        << "the stream ran off the clock";
    // System audio goes missing only where its loss was told (the queue's cap while a
    // 2 s block is awaited).
    if (drops.total(DropSource::system) == 0) {
      EXPECT_EQ(systemBreaks(pcm), 0);
    }
    EXPECT_EQ(systemHoles(pcm), 0);
    int64_t reported = 0;
    const std::string prefix = "{\"type\":\"warn\",\"msg\":\"audio_dropped source=mic samples=";
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) reported += std::stoll(line.substr(prefix.size()));
    }
    EXPECT_EQ(reported, drops.total(DropSource::mic));
    if (c.stalls >= 0) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), kStalled), c.stalls);
    }
    EXPECT_EQ(reported > 0, c.drops) << reported;
  }
}

TEST_F(AudioMixerTest, StallIsDeclaredAtTheFirstSystemBlockTwoHundredMillisecondsOn) {
  mixer_.micStarted();
  mixer_.pushSystem(systemBlock(0, 160));
  mixer_.pushMic(SampleBlock(kBlock, 0.0f));
  std::vector<std::string> lines;
  int stalledAfterMs = 0;
  for (int ms = 10; ms <= 300 && lines.empty(); ms += 10) {
    now_ += 10ms;
    lines = run([&] { mixer_.pushSystem(systemBlock(0, 160)); });
    stalledAfterMs = ms;
  }
  EXPECT_EQ(lines, std::vector<std::string>{kStalled});
  EXPECT_EQ(stalledAfterMs, 200);
  // Everything queued beyond the target and one microphone block went out at once.
  EXPECT_EQ(static_cast<int64_t>(sink_.take().size()), kBlock + 21 * 160 - kTarget - kBlock);
}

TEST_F(AudioMixerTest, SystemOnlyWritesSystemBlocksStraightAndRecordsThem) {
  VERBOSE_AUDIO = true;
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  mixer_.setSystemOnly(true);
  auto lines = run([&] {
    mixer_.pushSystem({0.5f, -0.5f, 2.0f});
    mixer_.pushSystem(SampleBlock(20000, 0.0f));
  });
  mixer_.stopRecording();
  std::vector<int16_t> pcm = sink_.take();
  ASSERT_EQ(pcm.size(), 20003u);
  EXPECT_EQ(std::vector<int16_t>(pcm.begin(), pcm.begin() + 3),
            (std::vector<int16_t>{16383, -16383, 32767}));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(levels_.empty());
  EXPECT_EQ(wavSamples("system.wav"), pcm);
  EXPECT_TRUE(wavSamples("mic.wav").empty());
  // Nothing was queued for the microphone.
  mixer_.setSystemOnly(false);
  mixer_.pushMic({0.0f});
  EXPECT_EQ(sink_.take(), (std::vector<int16_t>{0}));
}

// Tracks keep each source whole in its channel: what would clip as a mix does not, and
// each channel clips on its own. The microphone's track waits as long as the system
// audio waits in its queue; the levels line hears it as it comes; system-only mode
// writes the system track at once.
TEST_F(AudioMixerTest, TracksCarryEachSourceInItsOwnChannelInTime) {
  mixer_.setTracks(true);
  mixer_.pushMic(SampleBlock(kBlock, 0.0f));
  mixer_.pushSystem(SampleBlock(static_cast<size_t>(kTarget) + kBlock, 0.75f));
  sink_.take();
  constexpr int kBlocks = 60;  // past a levels line
  auto lines = run([&] {
    for (int b = 0; b < kBlocks; ++b) {
      mixer_.pushSystem(SampleBlock(kBlock, 0.75f));
      SampleBlock mic(kBlock, 0.5f);
      if (b == 0) mic[1] = 1.5f;
      mixer_.pushMic(mic);
      now_ += 20ms;
    }
    mixer_.endCapture();
  });
  std::vector<int16_t> frames = sink_.take();
  ASSERT_EQ(frames.size(), 2 * kBlocks * kBlock);
  const auto delay = static_cast<size_t>(kTarget) + kBlock / 4;
  for (size_t f = 0; f < frames.size() / 2; ++f) {
    const int16_t mic = f < delay ? 0 : f == delay + 1 ? 32767 : toInt16Sample(0.5f);
    ASSERT_EQ(frames[2 * f], mic) << "microphone, frame " << f;
    ASSERT_EQ(frames[2 * f + 1], toInt16Sample(0.75f)) << "system, frame " << f;
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"{\"type\":\"warn\",\"msg\":\"audio_clipped samples=1\"}"}));
  ASSERT_FALSE(levels_.empty());
  EXPECT_EQ(levels_[0].substr(0, levels_[0].find(",\"system")),
            "{\"type\":\"levels\",\"mic\":0.49510");  // the first block was silent, none delayed

  mixer_.setSystemOnly(true);
  mixer_.pushSystem({0.5f, -0.5f});
  EXPECT_EQ(sink_.take(), (std::vector<int16_t>{0, 16383, 0, -16383}));
}

// The microphone's wait follows its block, as the system queue's lag does; in
// microphone-only mode there is no system audio to wait for.
TEST_F(AudioMixerTest, MicrophoneTrackWaitsForTheQueueOfItsBlockSize) {
  struct Case {
    size_t block;
    bool micOnly;
    size_t firstHeard;
  };
  const Case cases[] = {{kBlock, false, static_cast<size_t>(kTarget) + kBlock / 4},
                        {800, false, static_cast<size_t>(kTarget) + 200},
                        {800, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + (c.micOnly ? " microphone only" : ""));
    CollectingSink sink;
    DropReporter drops(clock_);
    AudioMixer mixer(
        sink, [](std::string_view) {}, drops, clock_);
    mixer.setTracks(true);
    mixer.setMicOnly(c.micOnly);
    mixer.clearQueues();
    run([&] {
      for (int b = 0; b < 3; ++b) {
        mixer.pushMic(SampleBlock(c.block, 0.5f));
        now_ += 50ms;
      }
    });
    const std::vector<int16_t> frames = sink.take();
    ASSERT_EQ(frames.size(), 6 * c.block);
    size_t first = 0;
    while (first < 3 * c.block && frames[2 * first] == 0) ++first;
    EXPECT_EQ(first, c.firstHeard);
  }
}

TEST_F(AudioMixerTest, RecordsRawMicAndEverySystemSample) {
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  mixer_.pushSystem(SampleBlock(10000, 0.25f));
  mixer_.pushMic({0.5f, 0.5f});
  mixer_.stopRecording();
  mixer_.pushMic({0.5f});  // after stop: not recorded
  EXPECT_EQ(wavSamples("mic.wav"), (std::vector<int16_t>{16383, 16383}));
  EXPECT_EQ(wavSamples("system.wav"), std::vector<int16_t>(10000, 8191));
}

TEST_F(AudioMixerTest, RecordingPathsJoinWithOneSlash) {
  for (std::string dir : {dir_.string(), dir_.string() + "/", dir_.string() + "//"}) {
    auto paths = mixer_.startRecording(dir);
    ASSERT_TRUE(paths) << dir;
    EXPECT_EQ(paths->mic, dir_.string() + "/mic.wav");
    EXPECT_EQ(paths->system, dir_.string() + "/system.wav");
    mixer_.stopRecording();
  }
}

TEST_F(AudioMixerTest, FailedRecordingOpensNothing) {
  auto lines = run([&] { EXPECT_FALSE(mixer_.startRecording((dir_ / "missing").string())); });
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"warn\",\"msg\":\"wav_open_failed path=" +
                                             (dir_ / "missing" / "mic.wav").string() +
                                             "\",\"err\":\"No such file or directory\"}"}));
  // system.wav cannot be opened: mic.wav is not made either.
  fs::create_directory(dir_ / "system.wav");
  lines = run([&] {
    EXPECT_FALSE(mixer_.startRecording(dir_.string()));
    mixer_.pushMic({0.5f});
  });
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), {}),
            std::vector<fs::path>{dir_ / "system.wav"});
}

TEST_F(AudioMixerTest, StopWithoutRecordingDoesNothing) {
  auto lines = run([&] {
    mixer_.stopRecording();
    mixer_.stopRecording();
  });
  EXPECT_TRUE(lines.empty());
}

TEST_F(AudioMixerTest, SecondStartFinishesTheFirstRecording) {
  fs::create_directory(dir_ / "a");
  ASSERT_TRUE(mixer_.startRecording((dir_ / "a").string()));
  mixer_.pushMic({0.5f, 0.5f, 0.5f});
  // Same files again: the old writers must not rewrite their headers over the new files.
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  mixer_.pushMic({0.25f});
  mixer_.stopRecording();
  EXPECT_EQ(wavSamples("a/mic.wav"), (std::vector<int16_t>{16383, 16383, 16383}));
  EXPECT_EQ(wavSamples("mic.wav"), (std::vector<int16_t>{8191}));
}

}  // namespace
}  // namespace mivex
