// mivex-keys under a flood of taps from a keyboard presented by umockdev, with a host
// that never reads its output: how long the tool takes to end once its input closes.
//
// usage: mivex-bench-keys-flood [--taps N] [--per-second R]
//
// N taps of Shift (default 100 000), R a second (default 1000). umockdev replays into
// a terminal of 4 KiB (42 taps), so the replay is paced: one far ahead of its reader
// hands it part of an event. The host reads the ready line and nothing after; the tool's
// input closes once it has read every event (or read nothing more for a while). Prints
// the time from there to its end.
#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/umockdev_bed.h"

namespace {

using mivex::test::ChildProcess;
using mivex::test::FakeEvent;
using Clock = std::chrono::steady_clock;

constexpr int kPipeBytes = 4096;
constexpr double kFloodStartsAt = 1.0;
// Bytes the tool reads for each tap: a press and a release, each with its report.
constexpr long kTapBytes = 4 * sizeof(input_event);
// The tool has read everything it will once its reads stand still this long.
constexpr auto kStillness = std::chrono::seconds(5);

struct Options {
  long taps = 100'000;
  double perSecond = 1000;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--taps") == 0) {
      options.taps = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--per-second") == 0) {
      options.perSecond = std::atof(argv[i + 1]);
    } else {
      break;
    }
  }
  if ((argc - 1) % 2 != 0 || options.taps <= 0 || options.perSecond <= 0) {
    std::fprintf(stderr, "usage: mivex-bench-keys-flood [--taps N] [--per-second R]\n");
    std::exit(2);
  }
  return options;
}

// umockdev's replay script puts an event's bytes after a time and a space, and reads
// the time with a format that skips white space: an event whose first byte (the low
// byte of its seconds) is a space loses it, and every event after it is misaligned.
// So no event falls in such a second.
bool secondStartsWithSpace(double at) {
  return static_cast<long>(at) % 256 == ' ';
}

std::vector<FakeEvent> taps(const Options& options) {
  std::vector<FakeEvent> events;
  events.reserve(static_cast<size_t>(options.taps) * 4);
  double skipped = 0;
  for (long i = 0; i < options.taps; ++i) {
    double at = kFloodStartsAt + skipped + static_cast<double>(i) / options.perSecond;
    if (secondStartsWithSpace(at)) {
      skipped += 1;
      at += 1;
    }
    for (int value : {1, 0}) {
      for (const FakeEvent& e : mivex::test::keyEvent(at, KEY_LEFTSHIFT, value))
        events.push_back(e);
    }
  }
  return events;
}

// What a process has read so far (rchar), or -1 once it is gone.
long bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

std::string procText(pid_t pid, const char* name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  std::string text;
  std::getline(file, text);
  return text;
}

// Waits until the tool has read every tap's events, or its reads stood still; the
// bytes it read.
long waitForReads(pid_t tool, long wanted) {
  long last = bytesRead(tool);
  auto lastChange = Clock::now();
  while (last >= 0 && last < wanted && Clock::now() - lastChange < kStillness) {
    usleep(20'000);
    const long now = bytesRead(tool);
    if (now != last) lastChange = Clock::now();
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  mivex::test::UmockdevBed bed({{"event7", true, taps(options)}});
  ChildProcess child({bed.command({mivex::test::keysBinary()}),
                      {mivex::test::umockdevAsanOptions()},
                      {"DISPLAY", "MIVEX_KEYS_SOURCE", "WAYLAND_DISPLAY"}});
  child.limitOutputPipe(kPipeBytes);
  const pid_t tool = mivex::test::programUnder(child.pid(), 10);
  if (tool <= 0) {
    std::fprintf(stderr, "umockdev-run started no tool\n");
    return 1;
  }
  if (child.waitForLines(1, 10).empty()) {
    std::fprintf(stderr, "no ready line: %s\n", child.errorText().c_str());
    return 1;
  }
  const auto begin = Clock::now();
  // The bed's first report may come before or after the ready line.
  const long before = bytesRead(tool) - static_cast<long>(sizeof(input_event));
  const long read = waitForReads(tool, before + options.taps * kTapBytes) - before;
  const double replaySeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::string state = procText(tool, "stat");
  const std::string wchan = procText(tool, "wchan");

  child.closeInput();
  const auto closed = Clock::now();
  const bool ended = mivex::test::processEnds(tool, 10);
  const double exitMs = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  const int status = child.waitForExit(10);  // umockdev-run; -1: killed, its replay unfinished

  std::printf("%ld taps at %.0f a second, a host that never reads (a %d-byte pipe)\n", options.taps,
              options.perSecond, kPipeBytes);
  std::printf("  read %.1f%% of the taps' events in %.1f s; then in %s (%s)\n",
              100.0 * static_cast<double>(read) / static_cast<double>(options.taps * kTapBytes),
              replaySeconds, wchan.empty() ? "?" : wchan.c_str(),
              state.substr(state.rfind(") ") + 2, 1).c_str());
  if (ended) {
    std::printf("  end of input -> exit: %.1f ms\n", exitMs);
  } else {
    std::printf("  end of input -> exit: none within 10 s\n");
  }
  std::printf("  umockdev-run status %d, %zu lines in the pipe\n", status, child.lines().size());
  if (!child.errorText().empty()) std::printf("  stderr: %s", child.errorText().c_str());
  return ended ? 0 : 1;
}
