#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mivex::test {

// A pipe-fed source of the private server.
struct PipeSourceSpec {
  std::string name;
  unsigned rate = 48000;
  unsigned channels = 1;
};

struct ServerLayout {
  std::vector<PipeSourceSpec> sources;
  std::vector<std::string> sinks;  // null sinks, float 48 kHz stereo; the first is default
};

// The sample of a channel in a frame, as fed into a pipe source.
using SampleGenerator = std::function<float(uint64_t frame, unsigned channel)>;

// A PulseAudio server of the test's own in a temporary directory, reachable through
// PULSE_SERVER, which it sets for the test process. Feeding threads write each pipe
// source in real time, since a pipe source has no clock of its own.
class PrivatePulseServer {
 public:
  explicit PrivatePulseServer(ServerLayout layout);
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  bool running() const { return pid_ > 0; }
  // Feeds the named source in 20 ms chunks until the server ends or the test does.
  void feed(const std::string& source, SampleGenerator generator);
  // Runs pactl with these arguments against the server; true on exit status 0.
  bool pactl(const std::vector<std::string>& args) const;
  // The index of the module that made a source or sink, for unloading it.
  std::string moduleOf(const std::string& deviceName) const;
  void kill();
  void pause();
  void resume();
  std::string log() const;

  // PULSE_SERVER for a server that does not exist.
  static void pointAtNoServer();

 private:
  void start();
  void writeConfig() const;
  void stopFeeding();

  ServerLayout layout_;
  std::string dir_;
  pid_t pid_ = -1;
  std::atomic<bool> feeding_{true};
  std::vector<std::thread> feeders_;
};

// Plays float 48 kHz stereo into a sink until destroyed.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, SampleGenerator generator);
  ~TonePlayer();

 private:
  std::atomic<bool> playing_{true};
  std::thread thread_;
};

}  // namespace mivex::test
