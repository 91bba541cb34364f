/*
 * Runs a private audio server for a test, gives it null sinks and pipe sources, and generates the
 * sound that goes through them. The constructor starts the harness, learns the server's address
 * and directory from its first two output lines, waits for the pid file and an answer to pactl,
 * and then loads the devices. Sound reaches a source through a FIFO in that directory, written by
 * feeder threads or by one blocking burst, and reaches a sink through a playback client. The
 * server's pid, or -1 once it is killed, decides whether signals are sent, and feeders must be
 * joined before the object goes.
 */
#include "support/private_pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mivex::test {
namespace {

using namespace std::chrono_literals;

// Tells the fixture where the server is, then holds the harness open until the
// fixture closes its input.
constexpr const char* kReportAndWait =
    "printf '%s\\n%s\\n' \"$PULSE_SERVER\" \"$MIVEX_HARNESS_DIR\" && exec cat >/dev/null";

// Five chunks of 20 ms.
constexpr auto kFeedLead = 100ms;

// Writes the whole chunk, waiting a little for room; a pipe that stays full (a source
// that does not read) loses the rest, as a device would. False once the reader is gone.
bool writeWhole(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  const auto giveUp = std::chrono::steady_clock::now() + 200ms;
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // EPIPE arrives as an error code only because the constructor ignores SIGPIPE; otherwise the
    // signal would end the test process.
    if (n < 0 && errno == EPIPE) return false;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() > giveUp) return true;
    pollfd room{fd, POLLOUT, 0};
    // The 20 ms limit brings the loop back to the give-up check even if the pipe never drains.
    poll(&room, 1, 20);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, which waitUntilGone takes as a process
// that no longer exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

SpawnOptions pactlOptions(const std::vector<std::string>& args) {
  SpawnOptions options{.argv = {"pactl"}};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

// Any value other than exactly "pipewire", or no value, selects PulseAudio.
const char* serverKind() {
  const char* kind = std::getenv("MIVEX_TEST_AUDIO_SERVER");
  return kind && std::string(kind) == "pipewire" ? "pipewire" : "pulseaudio";
}

// The harness reaps its server later; a zombie has closed its sockets already.
void waitUntilGone(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = readAll(stat);
    // The process name stands in parentheses and may itself hold spaces or a ')', so the state is
    // looked for after the last one. In "812 (pulseaudio) Z 1" the three characters from there are
    // ") Z", a zombie.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || text.compare(paren, 3, ") Z") == 0) return;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

PrivatePulseServer::PrivatePulseServer(ServerLayout layout) : layout_(std::move(layout)) {
  // Writing to a FIFO whose server was killed must fail with EPIPE, not raise a signal that ends
  // the test.
  signal(SIGPIPE, SIG_IGN);
  startHarness();
  try {
    server_ = waitForServerPid();
    waitUntilAnswering();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the harness is stopped here.
    stopHarness();
    throw;
  }
  loadDevices();
}

PrivatePulseServer::~PrivatePulseServer() {
  // Feeders read feeding_ through this, and destroying a thread that is still joinable would
  // terminate the process, so they are joined first.
  stopFeeding();
  if (server_ > 0) ::kill(server_, SIGCONT);  // the harness's stop waits on a stopped server
  stopHarness();
}

void PrivatePulseServer::startHarness() {
  harness_ = std::make_unique<SpawnedProcess>(
      SpawnOptions{.argv = {MIVEX_AUDIO_HARNESS, serverKind(), "--no-mic", "--no-sink", "--",
                            "/bin/sh", "-c", kReportAndWait},
                   .shareError = true});
  // Both lines must be complete, or a half-printed address or directory could be taken for the
  // whole.
  harness_->readUntil([&] { return completeLines(harness_->output()).size() >= 2; }, 20s);
  const auto lines = completeLines(harness_->output());
  if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) {
    stopHarness();
    throw std::runtime_error(std::string("with-audio-server did not start a ") + serverKind() +
                             " server; its reasons are on standard error");
  }
  // Set in the test's own environment, replacing any earlier value, so that libpulse clients in
  // this process, such as TonePlayer, connect here without naming a server.
  setenv("PULSE_SERVER", lines[0].c_str(), 1);
  dir_ = lines[1];
}

// Its command ends at end of input, and the harness then stops the server and
// removes its directory.
void PrivatePulseServer::stopHarness() {
  if (!harness_) return;
  harness_->closeInput();
  harness_->waitForExit(30s);
  harness_.reset();
}

// The harness writes the file once its server answers, after a start or a restart.
pid_t PrivatePulseServer::waitForServerPid() const {
  const std::string path = dir_ + "/pulse-server.pid";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    pid_t pid = -1;
    // A file that is absent or still empty fails the extraction and is tried again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("no audio server came up:\n" + log());
}

void PrivatePulseServer::waitUntilAnswering() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The deadline is looked at only after a failed attempt, so pactl runs at least once, and a slow
  // attempt can carry the wait past 10 s.
  while (!pactl({"info"})) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("private audio server does not answer:\n" + log());
    std::this_thread::sleep_for(50ms);
  }
}

// Loading, feeding and bursting must agree on this path, so each takes it from here.
std::string PrivatePulseServer::fifoOf(const std::string& source) const {
  return dir_ + "/" + source + ".fifo";
}

// Works from layout_ alone, so restart() gets the same devices by calling it again on the new
// server.
void PrivatePulseServer::loadDevices() {
  for (const auto& sink : layout_.sinks)
    pactl({"load-module", "module-null-sink", "sink_name=" + sink, "format=float32le", "rate=48000",
           "channels=2", "norewinds=1"});
  for (const auto& source : layout_.sources) {
    // A killed server leaves its FIFO behind, and the pipe source refuses to reuse one.
    unlink(fifoOf(source.name).c_str());
    std::vector<std::string> args = {"load-module",
                                     "module-pipe-source",
                                     "source_name=" + source.name,
                                     "file=" + fifoOf(source.name),
                                     "format=float32le",
                                     "rate=" + std::to_string(source.rate),
                                     "channels=" + std::to_string(source.channels)};
    if (!source.channelMap.empty()) args.push_back("channel_map=" + source.channelMap);
    pactl(args);
  }
  if (!layout_.sinks.empty()) pactl({"set-default-sink", layout_.sinks.front()});
  if (!layout_.sources.empty()) pactl({"set-default-source", layout_.sources.front().name});
}

void PrivatePulseServer::restart() {
  kill();
  // The old pid file must go before the signal, or waitForServerPid could return the pid of the
  // server just killed.
  std::filesystem::remove(dir_ + "/pulse-server.pid");
  harness_->signal(SIGUSR1);
  server_ = waitForServerPid();
  waitUntilAnswering();
  loadDevices();
}

// Throws for an unknown name, which feed() relies on to report a wrong source on the caller's
// thread before a feeder starts.
PipeSource PrivatePulseServer::sourceNamed(const std::string& source) const {
  for (const auto& s : layout_.sources)
    if (s.name == source) return s;
  throw std::runtime_error("no source " + source);
}

void PrivatePulseServer::burst(const std::string& source, uint64_t frames,
                               const SampleGenerator& generator) {
  const PipeSource pipe = sourceNamed(source);
  std::vector<float> samples(frames * pipe.channels);
  // Samples are interleaved: with two channels, frame 3 of channel 1 lands at index 3 * 2 + 1 = 7.
  // Frames count from 0 in each burst.
  for (uint64_t k = 0; k < frames; ++k)
    for (unsigned c = 0; c < pipe.channels; ++c) samples[k * pipe.channels + c] = generator(k, c);
  // Opened without O_NONBLOCK, unlike in feed(): a full pipe makes write wait for the server to
  // read, so no frames are dropped.
  const int fd = open(fifoOf(source).c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open the FIFO of " + source);
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  size_t left = samples.size() * sizeof(float);
  while (left > 0) {
    const ssize_t n = write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  // Closed before the check below, so the descriptor does not leak when it throws.
  close(fd);
  if (left > 0) throw std::runtime_error("the FIFO of " + source + " took only part of the burst");
}

void PrivatePulseServer::feed(const std::string& source, SampleGenerator generator) {
  const PipeSource found = sourceNamed(source);
  const std::string fifo = fifoOf(source);
  // The thread keeps its own copies of the source, path and generator, since feed() returns at
  // once. The generator is called on this thread, so state it shares with the test needs its own
  // synchronization.
  feeders_.emplace_back([this, pipe = found, fifo, generator = std::move(generator)] {
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // A non-blocking open for writing fails while nobody has the FIFO open for reading, so it is
    // retried for up to 5 s. A blocking open could wait without end and hold up the join in
    // stopFeeding().
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && feeding_ &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (fd < 0) return;
    // One fiftieth of a second: 960 frames at 48000 Hz, or 882 at 44100 Hz.
    const unsigned frames = pipe.rate / 50;
    std::vector<float> chunk(size_t{frames} * pipe.channels);
    uint64_t frame = 0;
    // A lead of a few chunks in the pipe: a feeder held up for less than that on a busy
    // machine leaves no hole that the source would fill with silence.
    auto next = std::chrono::steady_clock::now() - kFeedLead;
    while (feeding_) {
      for (unsigned k = 0; k < frames; ++k, ++frame)
        for (unsigned c = 0; c < pipe.channels; ++c)
          chunk[size_t{k} * pipe.channels + c] = generator(frame, c);
      if (!writeWhole(fd, chunk.data(), chunk.size() * sizeof(float))) break;
      next += 20ms;
      // Sleeping to an absolute time keeps the time spent generating and writing from adding up as
      // drift.
      std::this_thread::sleep_until(next);
    }
    close(fd);
  });
}

bool PrivatePulseServer::pactl(const std::vector<std::string>& args) const {
  SpawnedProcess run(pactlOptions(args));
  const auto status = run.waitForExit(10s);
  // A run that does not finish in 10 s has no status, and one ended by a signal has no exit code;
  // both count as failure.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Ignores the exit status, so a failed run yields whatever it had printed, possibly nothing.
std::string PrivatePulseServer::pactlOutput(const std::vector<std::string>& args) const {
  SpawnedProcess run(pactlOptions(args));
  run.waitForExit(10s);
  return run.output();
}

bool PrivatePulseServer::waitForDefaultSink(const std::string& sink) const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pactlOutput({"get-default-sink"}) != sink + "\n") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string PrivatePulseServer::moduleOf(const std::string& deviceName) const {
  std::istringstream lines(pactlOutput({"list", "short", "modules"}));
  std::string line;
  while (std::getline(lines, line)) {
    // "_name=" matches both sink_name= and source_name=. The space after the name keeps "mic" from
    // matching "mic2", and needs another argument to follow the name, as in loadDevices(). For
    // "23", tab, "module-null-sink", tab, "sink_name=tap format=float32le", asking for "tap"
    // returns "23".
    if (line.find("_name=" + deviceName + " ") != std::string::npos)
      return line.substr(0, line.find('\t'));
  }
  return "";
}

void PrivatePulseServer::kill() {
  if (serverPid() > 0) {
    ::kill(serverPid(), SIGCONT);
    ::kill(serverPid(), SIGKILL);
    // Returning earlier could leave the old server's sockets open while the test goes on.
    waitUntilGone(serverPid());
  }
  // From here running() is false, and pause() and resume() do nothing until restart() stores a new
  // pid.
  server_ = -1;
  stopFeeding();
}

void PrivatePulseServer::stopFeeding() {
  feeding_ = false;
  for (auto& t : feeders_) t.join();
  feeders_.clear();
  // Set again only after every join, so an old feeder cannot see it and carry on, while a later
  // feed() can run.
  feeding_ = true;
}

// Pid -1 would signal every process of ours, so a killed server is left alone.
void PrivatePulseServer::pause() {
  if (serverPid() > 0) ::kill(serverPid(), SIGSTOP);
}
void PrivatePulseServer::resume() {
  if (serverPid() > 0) ::kill(serverPid(), SIGCONT);
}

// The logs of every process of the server, as the harness writes them.
std::string PrivatePulseServer::log() const {
  std::vector<std::filesystem::path> logs;
  std::error_code ignored;
  // The error_code form gives an empty range when the directory cannot be opened, so building an
  // error message does not throw a different error.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored))
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the text in the same order from run to run.
  std::sort(logs.begin(), logs.end());
  std::string text;
  for (const auto& path : logs) text += "--- " + path.filename().string() + "\n" + readAll(path);
  return text;
}

// The change applies to the whole process and lasts until PULSE_SERVER is set again, as a new
// PrivatePulseServer does.
void PrivatePulseServer::pointAtNoServer() {
  setenv("PULSE_SERVER", "unix:/nonexistent/mivex-no-server", 1);
}

TonePlayer::TonePlayer(const std::string& sink, SampleGenerator generator) {
  thread_ = std::thread([this, sink, generator = std::move(generator)] {
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_simple* player = pa_simple_new(nullptr, "mivex test tone", PA_STREAM_PLAYBACK, sink.c_str(),
                                      "tone", &sampleSpec, nullptr, nullptr, nullptr);
    // With no connection the thread just ends: the test gets silence, not an error.
    if (!player) return;
    std::vector<float> chunk(960 * 2);
    uint64_t frame = 0;
    while (playing_) {
      for (size_t k = 0; k < 960; ++k, ++frame)
        for (unsigned c = 0; c < 2; ++c) chunk[k * 2 + c] = generator(frame, c);
      // The write blocks while the server's buffer is full, which paces the loop without a sleep;
      // each chunk is 960 frames, 20 ms.
      if (pa_simple_write(player, chunk.data(), chunk.size() * sizeof(float), nullptr) < 0) break;
    }
    pa_simple_free(player);
  });
}

// The flag is read only between chunks, so join waits for the current write; a paused server can
// hold that up until it is resumed.
TonePlayer::~TonePlayer() {
  playing_ = false;
  thread_.join();
}

}  // namespace mivex::test
