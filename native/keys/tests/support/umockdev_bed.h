#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mivex::test {

// The keys tool under test: MIVEX_KEYS_BIN, else the one on PATH.
std::string keysBinary();
// ASAN_OPTIONS for a program under umockdev-run, whose preloaded library comes before
// the sanitizer runtime.
std::string umockdevAsanOptions();

// One kernel event replayed `at` seconds after the bed starts.
struct FakeEvent {
  double at;
  uint16_t type;
  uint16_t code;
  int32_t value;
};

// An input node of the bed: a full keyboard, or a pointer with buttons and a
// few letter keys, which is no keyboard.
// The kernel's key state (read on a resync) always says that nothing is held.
struct FakeDevice {
  std::string node;  // e.g. "event7"
  bool keyboard = true;
  std::vector<FakeEvent> events;
};

// The files umockdev-run needs to present the devices as /dev/input nodes, in a
// temporary directory that lives as long as the object.
class UmockdevBed {
 public:
  explicit UmockdevBed(const std::vector<FakeDevice>& devices);
  ~UmockdevBed();
  UmockdevBed(const UmockdevBed&) = delete;
  UmockdevBed& operator=(const UmockdevBed&) = delete;

  // umockdev-run with the devices loaded, then `program`.
  std::vector<std::string> command(const std::vector<std::string>& program) const;

 private:
  std::string dir_;
  std::vector<std::string> arguments_;
};

// The program that umockdev-run started, waiting up to `seconds` for it: -1 if none.
pid_t programUnder(pid_t umockdevRun, double seconds);
// Whether a process that is not our child ends (or is a zombie) within `seconds`.
bool processEnds(pid_t pid, double seconds);

// Key press (1), release (0) or repeat (2) followed by its report.
std::vector<FakeEvent> keyEvent(double at, uint16_t code, int32_t value);

}  // namespace mivex::test
