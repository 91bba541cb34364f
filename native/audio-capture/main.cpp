#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <thread>

#include "core/band_limited_resampler.h"
#include "core/capture_controller.h"
#include "core/capture_settings.h"
#include "core/command_dispatcher.h"
#include "core/device_lines.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/pcm_output.h"
#include "core/program_arguments.h"
#include "core/serial_queue.h"
#include "core/status_log.h"
#include "core/std_streams.h"
#include "core/stderr_router.h"
#include "core/warm_settings.h"
#include "platform/platform.h"

namespace {

// How long the end of the process waits for a host that takes nothing more.
constexpr std::chrono::milliseconds kExitPatience{250};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// After the clean-up a signal ends the process by its default action, so the
// exit status still shows it.
[[noreturn]] void exitProcess(mivex::ExitCause cause, int sig) {
  if (cause == mivex::ExitCause::signal) {
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }
  _exit(0);
}

// One fd readable while any of fds is: main's wait for signals and for the line router.
int eitherReadable(std::initializer_list<int> fds) {
  const int either = epoll_create1(EPOLL_CLOEXEC);
  if (either < 0) return -1;
  for (int fd : fds) {
    epoll_event event{EPOLLIN, {}};
    if (fd >= 0 && epoll_ctl(either, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(either);
      return -1;
    }
  }
  return either;
}

// Help, version, device listing or a usage error: the exit status. Nothing when
// the tool is to run, as it does for a host, which passes no argument.
std::optional<int> answerArguments(int argc, char** argv) {
  auto request = mivex::parseProgramArguments(argc, argv);
  if (request == mivex::ProgramRequest::run) return std::nullopt;
  mivex::ProgramReply reply = request == mivex::ProgramRequest::listDevices
                                  ? mivex::listDevicesReply(*mivex::makePlatform())
                                  : mivex::textReply(request);
  std::fputs(reply.out.c_str(), stdout);
  std::fputs(reply.err.c_str(), stderr);
  return std::fflush(stdout) == 0 ? reply.status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = answerArguments(argc, argv)) return *status;
  // A host that goes away must not kill the tool before the recordings are finished.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    std::perror("signalfd");
    return 1;
  }

  // Before the first line: from here on, fd 2 is the line pipe and stdout has its buffer.
  mivex::HostGone hostGone;
  mivex::StderrRouter stderrRouter(hostGone);
  mivex::DropReporter drops;
  mivex::PcmOutput pcm(STDOUT_FILENO, drops, hostGone);
  const int wakeFd = eitherReadable({signalFd, stderrRouter.wakeFd()});
  if (wakeFd < 0) {
    std::perror("epoll");
    return 1;
  }
  auto finishStreams = [&](mivex::ExitCause cause, int sig) {
    pcm.finish(kExitPatience);
    stderrRouter.finish(kExitPatience);
    exitProcess(cause, sig);
  };

  mivex::AUDIO_RESAMPLER = mivex::resamplerKindNamed(std::getenv("MIVEX_AUDIO_RESAMPLER"));
  mivex::log("status", "ready");
  // After ready, which stays the first line, so that a value that is no switch is told.
  mivex::VERBOSE_AUDIO = mivex::environmentSwitch("MIVEX_AUDIO_VERBOSE");
  // Measured while the host has not yet asked for audio, so that START waits for none.
  if (mivex::AUDIO_RESAMPLER == mivex::ResamplerKind::bandLimited) {
    std::thread([] {
      // Idle priority: the START it prepares for never waits for a CPU behind it.
      const sched_param idle{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
      for (double rate : {48000.0, 44100.0}) mivex::BandLimitedResampler::prepareFor(rate);
    }).detach();
  }

  const mivex::WarmSettings warm = mivex::warmSettingsFromEnvironment();

  auto platform = mivex::makePlatform();
  mivex::CaptureController controller(*platform, pcm, drops, warm);
  mivex::CommandDispatcher dispatcher(controller, *platform, finishStreams);
  if (warm.openAtStartUp) dispatcher.warmUp();
  platform->watchDevices([&dispatcher](const mivex::DeviceEvent& event) {
    mivex::writeDeviceLine(event);
    dispatcher.deviceChanged(event);
  });
  hostGone.setHandler([&] { dispatcher.requestExit(mivex::ExitCause::hostGone); });
  mivex::SerialQueue stdinQueue("stdin-reader");
  stdinQueue.async([&] { dispatcher.readCommands(STDIN_FILENO); });

  // The main thread writes the PCM and the lines that wait for the host, between signals.
  for (;;) {
    pcm.serveUntil(wakeFd);
    stderrRouter.serve();
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) == sizeof info)
      dispatcher.requestExit(mivex::ExitCause::signal, static_cast<int>(info.ssi_signo));
  }
}
