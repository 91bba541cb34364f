#pragma once

#include <chrono>
#include <memory>

#include "core/drop_reporter.h"
#include "core/serial_queue.h"
#include "platform/platform.h"

namespace mivex {

class AudioMixer;
class MicCapture;
class PcmSink;
class SystemAudioHandler;
class VideoNoopHandler;

// Starts and stops the sources and the recording, reporting every step as a
// status line. start() and stop() are called on one command worker, one at a
// time; the sources push into the mixer from their own threads.
class CaptureController {
 public:
  // The longest wait for any one platform completion.
  static constexpr std::chrono::milliseconds kCompletionLimit{10000};

  // What the system-audio stream asks for: audio at 48 kHz in two channels beside a
  // token 2x2 video track at most once a second.
  static StreamConfiguration audioConfiguration();

  // The mixer hands its PCM to pcm and counts lost audio in drops; both outlive it.
  CaptureController(Platform& platform, PcmSink& pcm, DropReporter& drops);
  ~CaptureController();

  void start();
  void stop();

 private:
  MicCapture& micCapture();
  std::shared_ptr<SystemAudioHandler> systemHandler();
  void openRecording();
  void startSystemAudio();
  void stopSystemAudio();

  Platform& platform_;
  DropReporter& drops_;
  std::shared_ptr<AudioMixer> mixer_;
  std::unique_ptr<MicCapture> micCapture_;
  std::shared_ptr<SystemAudioHandler> systemHandler_;
  std::shared_ptr<VideoNoopHandler> videoNoop_;
  // Declared before stream_: a stream delivers on this queue until it is destroyed.
  SerialQueue scQueue_{"mivex.sck.audio"};
  std::unique_ptr<CaptureStream> stream_;
  bool isCapturing_ = false;
};

}  // namespace mivex
