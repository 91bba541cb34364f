#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test-support/spawned_process.h"

namespace mivex::test {

// A pipe-fed source of the private server.
struct PipeSource {
  PipeSource() = default;
  PipeSource(std::string name, unsigned rate, unsigned channels, std::string channelMap = "")
      : name(std::move(name)), rate(rate), channels(channels), channelMap(std::move(channelMap)) {}

  std::string name;
  unsigned rate = 48000;
  unsigned channels = 1;
  std::string channelMap;  // the server's default when empty
};

struct ServerLayout {
  std::vector<PipeSource> sources;
  std::vector<std::string> sinks;  // null sinks, float 48 kHz stereo; the first is default
};

// The sample of a channel in a frame, as fed into a pipe source.
using SampleGenerator = std::function<float(uint64_t frame, unsigned channel)>;

// An audio server of the test's own from test-harness/with-audio-server, reachable
// through PULSE_SERVER, which it sets for the test process: PulseAudio, or PipeWire's
// pulse server when MIVEX_TEST_AUDIO_SERVER is "pipewire". Sinks and sources are loaded
// as pulse modules on both. Feeding threads write each pipe source in real time, since
// PulseAudio's pipe source has no clock of its own. The test's thread calls every
// member; the feeding threads only write their FIFOs.
class PrivatePulseServer {
 public:
  explicit PrivatePulseServer(ServerLayout layout);
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  bool running() const { return serverPid() > 0; }
  // Feeds the named source in 20 ms chunks until the server ends or the test does.
  void feed(const std::string& source, SampleGenerator generator);
  // Writes this many frames into the named source's FIFO at once and returns when the
  // server has read them: the pipe source posts them as fast as it reads.
  void burst(const std::string& source, uint64_t frames, const SampleGenerator& generator);
  // Runs pactl with these arguments against the server; true on exit status 0.
  bool pactl(const std::vector<std::string>& args) const;
  // Runs pactl and returns its standard output.
  std::string pactlOutput(const std::vector<std::string>& args) const;
  // Waits until the server names this sink as its default; PipeWire's session
  // manager takes its time to apply a new default.
  bool waitForDefaultSink(const std::string& sink) const;
  // The index of the module that made a source or sink, for unloading it.
  std::string moduleOf(const std::string& deviceName) const;
  // These act on the process that serves the pulse protocol; restart() brings it back
  // with the same devices, fed anew by feed().
  void kill();
  void restart();
  void pause();
  void resume();
  std::string log() const;

  // PULSE_SERVER for a server that does not exist.
  static void pointAtNoServer();

 private:
  void startHarness();
  void stopHarness();
  pid_t waitForServerPid() const;
  void waitUntilAnswering();
  void loadDevices();
  void stopFeeding();
  std::string fifoOf(const std::string& source) const;
  PipeSource sourceNamed(const std::string& source) const;
  pid_t serverPid() const { return server_; }

  ServerLayout layout_;
  // Owns the server and its directory; its command runs until its input closes.
  std::unique_ptr<SpawnedProcess> harness_;
  std::string dir_;    // the harness's directory
  pid_t server_ = -1;  // serves the pulse protocol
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
