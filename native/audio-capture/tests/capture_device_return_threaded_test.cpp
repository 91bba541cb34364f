#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/capture_controller.h"
#include "core/drop_reporter.h"
#include "doubles/fake_platform.h"
#include "support/captured_streams.h"
#include "support/stdout_pcm.h"

namespace mivex {
namespace {

using namespace std::chrono_literals;
using Kind = DeviceListing::Kind;
using Change = DeviceEvent::Change;
constexpr SourceKind kMic = SourceKind::microphone;
constexpr SourceKind kSystem = SourceKind::monitor;

struct NamedSource {
  SourceKind source;
  Kind device;
  const char* resumed;
};

// A capture with a named microphone and a named sink; the test thread follows device
// events as the command worker does, between commands.
class CaptureDeviceReturnTest : public testing::TestWithParam<NamedSource> {
 protected:
  void startNamed(const std::string& mic, const std::string& system) {
    CaptureSettings settings;
    settings.micDevice = mic;
    settings.systemDevice = system;
    controller_.start(settings);
  }
  void TearDown() override { controller_.stop(); }

  void tell(Change change, Kind kind, const std::string& name) {
    const DeviceEvent event{change, kind, name, name + " desc", {}, {}};
    controller_.deviceChanged(event);
    controller_.followNamedDevice(event);
  }
  // A deadline that only bounds a hang.
  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  size_t opened(SourceKind kind) const { return platform_.opened(kind).size(); }
  size_t said(const std::string& msg) const {
    size_t n = 0;
    for (const auto& l : streams_->stderrLines())
      n += l == "{\"type\":\"status\",\"msg\":\"" + msg + "\"}";
    return n;
  }

  test::FakePlatform platform_;
  test::StdoutPcm pcm_;
  DropReporter drops_;
  CaptureController controller_{platform_, pcm_, drops_};
  std::optional<test::CapturedStreams> streams_{std::in_place};
};

TEST_P(CaptureDeviceReturnTest, ANamedDeviceThatComesBackIsTakenBackOnce) {
  const NamedSource named = GetParam();
  startNamed("usb-mic", "desk");
  const std::string name = named.source == kMic ? "usb-mic" : "desk";
  platform_.report(named.source, SourceEvent::lost("the device went away"));
  // Another device's return, and the device's own before its removal was told, change nothing.
  tell(Change::added, named.device, name);
  tell(Change::removed, named.device, name);
  tell(Change::added, named.device, "other");
  tell(Change::added, named.device, name);
  ASSERT_TRUE(waitFor([&] { return said(named.resumed) == 1; })) << "no " << named.resumed;
  tell(Change::added, named.device, name);  // a second "added" with no removal between
  EXPECT_TRUE(waitFor([&] { return said(named.resumed) == 1; }));
  EXPECT_EQ(opened(named.source), 2u);
  EXPECT_TRUE(platform_.opened(named.source).back()->running);
  EXPECT_EQ(opened(named.source == kMic ? kSystem : kMic), 1u) << "the other source stays";
}

INSTANTIATE_TEST_SUITE_P(BothSources, CaptureDeviceReturnTest,
                         testing::Values(NamedSource{kMic, Kind::source, "mic_resumed"},
                                         NamedSource{kSystem, Kind::sink, "system_audio_resumed"}));

TEST_F(CaptureDeviceReturnTest, AMicrophoneThatFollowsTheDefaultIsNotTakenBack) {
  startNamed("", "desk");
  platform_.report(kMic, SourceEvent::lost("the device went away"));
  tell(Change::removed, Kind::source, "mic");
  tell(Change::added, Kind::source, "mic");
  // The named sink's return comes after the microphone's events.
  platform_.report(kSystem, SourceEvent::lost("the device went away"));
  tell(Change::removed, Kind::sink, "desk");
  tell(Change::added, Kind::sink, "desk");
  ASSERT_TRUE(waitFor([&] { return said("system_audio_resumed") == 1; }));
  EXPECT_EQ(opened(kMic), 1u);
  EXPECT_EQ(said("mic_resumed"), 0u);
}

}  // namespace
}  // namespace mivex
