#include "support/private_pulse_server.h"

#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace mivex::test {
namespace {

using namespace std::chrono_literals;

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

pid_t spawn(std::vector<std::string> args, char** env, int outFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  }
  auto argv = argvOf(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PrivatePulseServer::PrivatePulseServer(ServerLayout layout) : layout_(std::move(layout)) {
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/mivex-pulse-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::create_directory(dir_ + "/run");
  chmod((dir_ + "/run").c_str(), 0700);
  start();
}

PrivatePulseServer::~PrivatePulseServer() {
  stopAll();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool usePipeWire() {
  const char* kind = std::getenv("MIVEX_TEST_AUDIO_SERVER");
  return kind && std::string(kind) == "pipewire";
}

void PrivatePulseServer::start() {
  envText_ = {"HOME=" + dir_,
              "XDG_RUNTIME_DIR=" + dir_ + "/run",
              "XDG_CONFIG_HOME=" + dir_ + "/config",
              "XDG_STATE_HOME=" + dir_ + "/state",
              "PATH=/usr/bin:/bin",
              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/run/bus"};
  if (usePipeWire()) {
    startPipeWire(envp().data());
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/run/pulse/native").c_str(), 1);
  } else {
    std::ofstream(dir_ + "/server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_
        << "/native\n";
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
  }
  startPulseServer();
}

std::vector<char*> PrivatePulseServer::envp() {
  std::vector<char*> env;
  for (auto& e : envText_) env.push_back(e.data());
  env.push_back(nullptr);
  return env;
}

void PrivatePulseServer::startPulseServer() {
  const int logFd = open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (usePipeWire()) {
    server_ = spawn({"pipewire-pulse"}, envp().data(), logFd);
  } else {
    server_ = spawn({"pulseaudio", "-n", "-F", dir_ + "/server.pa", "--daemonize=no",
                     "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                    envp().data(), logFd);
  }
  close(logFd);
  waitUntilAnswering();
  loadDevices();
}

void PrivatePulseServer::restart() {
  kill();
  startPulseServer();
}

// WirePlumber needs a session bus; each daemon gets the private directories.
void PrivatePulseServer::startPipeWire(char** env) {
  const int logFd = open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  helpers_.push_back(spawn({"dbus-daemon", "--session", "--address=unix:path=" + dir_ + "/run/bus",
                            "--nofork", "--nopidfile"},
                           env, logFd));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(dir_ + "/run/bus") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  helpers_.push_back(spawn({"pipewire"}, env, logFd));
  while (!std::filesystem::exists(dir_ + "/run/pipewire-0") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  helpers_.push_back(spawn({"wireplumber"}, env, logFd));
  close(logFd);
}

void PrivatePulseServer::waitUntilAnswering() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pactl({"info"})) {
    if (std::chrono::steady_clock::now() > deadline) {
      stopAll();
      throw std::runtime_error("private audio server did not start:\n" + log());
    }
    std::this_thread::sleep_for(50ms);
  }
}

void PrivatePulseServer::loadDevices() {
  for (const auto& sink : layout_.sinks)
    pactl({"load-module", "module-null-sink", "sink_name=" + sink, "format=float32le", "rate=48000",
           "channels=2", "norewinds=1"});
  for (const auto& source : layout_.sources) {
    // A killed server leaves its FIFO behind, and the pipe source refuses to reuse one.
    unlink((dir_ + "/" + source.name + ".fifo").c_str());
    std::vector<std::string> args = {"load-module",
                                     "module-pipe-source",
                                     "source_name=" + source.name,
                                     "file=" + dir_ + "/" + source.name + ".fifo",
                                     "format=float32le",
                                     "rate=" + std::to_string(source.rate),
                                     "channels=" + std::to_string(source.channels)};
    if (!source.channelMap.empty()) args.push_back("channel_map=" + source.channelMap);
    pactl(args);
  }
  if (!layout_.sinks.empty()) pactl({"set-default-sink", layout_.sinks.front()});
  if (!layout_.sources.empty()) pactl({"set-default-source", layout_.sources.front().name});
}

void PrivatePulseServer::feed(const std::string& source, SampleGenerator generator) {
  PipeSource found;
  for (const auto& s : layout_.sources)
    if (s.name == source) found = s;
  const std::string fifo = dir_ + "/" + source + ".fifo";
  feeders_.emplace_back([this, pipe = found, fifo, generator = std::move(generator)] {
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && feeding_ &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (fd < 0) return;
    const unsigned frames = pipe.rate / 50;
    std::vector<float> chunk(size_t{frames} * pipe.channels);
    uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (feeding_) {
      for (unsigned k = 0; k < frames; ++k, ++frame)
        for (unsigned c = 0; c < pipe.channels; ++c)
          chunk[size_t{k} * pipe.channels + c] = generator(frame, c);
      if (write(fd, chunk.data(), chunk.size() * sizeof(float)) < 0 && errno == EPIPE) break;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    close(fd);
  });
}

bool PrivatePulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> command = {"pactl"};
  command.insert(command.end(), args.begin(), args.end());
  const int devNull = open("/dev/null", O_WRONLY);
  const pid_t pid = spawn(command, environ, devNull);
  close(devNull);
  return pid > 0 && waitExit(pid) == 0;
}

std::string PrivatePulseServer::pactlOutput(const std::vector<std::string>& args) const {
  const std::string out = dir_ + "/pactl.txt";
  std::vector<std::string> command = {"pactl"};
  command.insert(command.end(), args.begin(), args.end());
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawn(command, environ, fd);
  close(fd);
  if (pid > 0) waitExit(pid);
  return readAll(out);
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
    if (line.find("_name=" + deviceName + " ") != std::string::npos)
      return line.substr(0, line.find('\t'));
  }
  return "";
}

void PrivatePulseServer::kill() {
  if (serverPid() > 0) {
    ::kill(serverPid(), SIGCONT);
    ::kill(serverPid(), SIGKILL);
    waitExit(serverPid());
  }
  server_ = -1;
  stopFeeding();
}

void PrivatePulseServer::stopAll() {
  kill();
  for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
    ::kill(*it, SIGTERM);
    waitExit(*it);
  }
  helpers_.clear();
}

void PrivatePulseServer::stopFeeding() {
  feeding_ = false;
  for (auto& t : feeders_) t.join();
  feeders_.clear();
  feeding_ = true;
}

void PrivatePulseServer::pause() {
  ::kill(server_, SIGSTOP);
}
void PrivatePulseServer::resume() {
  ::kill(server_, SIGCONT);
}
std::string PrivatePulseServer::log() const {
  return readAll(dir_ + "/server.log");
}

void PrivatePulseServer::pointAtNoServer() {
  setenv("PULSE_SERVER", "unix:/nonexistent/mivex-no-server", 1);
}

TonePlayer::TonePlayer(const std::string& sink, SampleGenerator generator) {
  thread_ = std::thread([this, sink, generator = std::move(generator)] {
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_simple* player = pa_simple_new(nullptr, "mivex test tone", PA_STREAM_PLAYBACK, sink.c_str(),
                                      "tone", &sampleSpec, nullptr, nullptr, nullptr);
    if (!player) return;
    std::vector<float> chunk(960 * 2);
    uint64_t frame = 0;
    while (playing_) {
      for (size_t k = 0; k < 960; ++k, ++frame)
        for (unsigned c = 0; c < 2; ++c) chunk[k * 2 + c] = generator(frame, c);
      if (pa_simple_write(player, chunk.data(), chunk.size() * sizeof(float), nullptr) < 0) break;
    }
    pa_simple_free(player);
  });
}

TonePlayer::~TonePlayer() {
  playing_ = false;
  thread_.join();
}

}  // namespace mivex::test
