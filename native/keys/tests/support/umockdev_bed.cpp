/*
 * Writes the files from which umockdev-run presents fake input nodes, and watches processes
 * through /proc. The UmockdevBed constructor turns each device into a record in one shared
 * description, a table of ioctl answers and, if it has events, a replay file, and collects the
 * matching arguments. command() then puts those arguments before the program to test. The
 * destructor deletes the files, so a bed must outlive the umockdev-run that reads them. The
 * process helpers poll because a program started by umockdev-run is not the test's own child and
 * cannot be waited for.
 */
#include "support/umockdev_bed.h"

#include <fcntl.h>
#include <linux/input.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mivex::test {

std::string keysBinary() {
  const char* path = std::getenv("MIVEX_KEYS_BIN");
  return path ? path : "mivex-keys";
}

// Gives a whole NAME=value entry and keeps the options already set: "detect_leaks=0" becomes
// "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0".
std::string umockdevAsanOptions() {
  const char* current = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (current ? std::string(current) + ":" : "") +
         "verify_asan_link_order=0";
}
namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    text += pair;
  }
  return text;
}

// Builds a bitmap in the kernel's layout, lowest bit first in each byte. Ranges include both ends,
// and the last bit must be below size * 8. Bit 17, for example, is bit 1 of byte 2.
std::vector<uint8_t> bits(size_t size,
                          std::initializer_list<std::pair<unsigned, unsigned>> ranges) {
  std::vector<uint8_t> bytes(size);
  for (auto [first, last] : ranges) {
    for (unsigned bit = first; bit <= last; ++bit) bytes[bit / 8] |= 1 << (bit % 8);
  }
  return bytes;
}

// The answers libevdev asks for when it opens a node and when it resynchronises.
std::string ioctlRecord(const FakeDevice& device) {
  std::vector<uint8_t> name(255);
  std::string label = device.keyboard ? "Test Keyboard" : "Test Pointer";
  std::copy(label.begin(), label.end(), name.begin());
  // The 96 bytes hold 768 key bits. The pointer also has the ten keys from Q to P, so a node with
  // some letters is still not a keyboard.
  auto keys = device.keyboard ? bits(96, {{KEY_ESC, KEY_MICMUTE}, {KEY_FN, KEY_FN}})
                              : bits(96, {{BTN_LEFT, BTN_MIDDLE}, {KEY_Q, KEY_P}});
  auto types = bits(8, {{EV_SYN, EV_KEY}, {EV_MSC, EV_MSC}, {EV_LED, EV_LED}});
  std::vector<uint8_t> zeros8(8), zeros16(16), zeros96(96);
  std::string text;
  text += "EVIOCGVERSION 0 01000100\n";
  text += "EVIOCGID 0 0300010001000100\n";
  // The number before the data is what the ioctl returns, here the name's length with its
  // terminating zero: 14 for "Test Keyboard".
  text += "EVIOCGNAME(0) " + std::to_string(label.size() + 1) + " " + hex(name) + "\n";
  text += "EVIOCGPHYS(0) -1 \nEVIOCGUNIQ(0) -1 \n";
  text += "EVIOCGPROP(0) 8 " + hex(zeros8) + "\n";
  text += "EVIOCGBIT(0) 8 " + hex(types) + "\n";
  text += "EVIOCGBIT(1) 96 " + hex(keys) + "\n";
  // These types are not declared in the type map above, so their code maps are empty.
  for (int type : {2, 3, 5, 18})
    text += "EVIOCGBIT(" + std::to_string(type) + ") 8 " + hex(zeros8) + "\n";
  text += "EVIOCGBIT(4) 8 " + hex(bits(8, {{MSC_SCAN, MSC_SCAN}})) + "\n";
  text += "EVIOCGBIT(17) 8 " + hex(bits(8, {{LED_NUML, LED_KANA}})) + "\n";
  text += "EVIOCGBIT(21) 16 " + hex(zeros16) + "\n";
  text += "EVIOCGKEY(0) 96 " + hex(zeros96) + "\n";
  text += "EVIOCGLED(0) 8 " + hex(zeros8) + "\nEVIOCGSW(0) 8 " + hex(zeros8) + "\n";
  text += "EVIOCGREP 0 FA00000021000000\n";
  return text;
}

// The minor number follows the index, not the node's name: "event7" as the first device gets
// 13:64. The blank line at the end separates the records in the shared description.
std::string deviceRecord(const FakeDevice& device, int index) {
  std::string minor = std::to_string(64 + index);
  std::string text =
      "P: /devices/virtual/input/input" + std::to_string(index) + "/" + device.node + "\n";
  text += "N: input/" + device.node + "\n";
  text += "E: DEVNAME=/dev/input/" + device.node + "\nE: SUBSYSTEM=input\n";
  text += "E: MAJOR=13\nE: MINOR=" + minor + "\nA: dev=13:" + minor + "\n\n";
  return text;
}

// umockdev replays each file from its first event on; a report at 0 anchors
// every device's events to the start of the bed.
std::string eventsRecord(const FakeDevice& device) {
  std::string text = "E: 0.000000 0000 0000 0000\n";
  char line[64];
  for (const FakeEvent& e : device.events) {
    // Type and code are hexadecimal but the value is decimal. Pressing KEY_A at 1 s gives "E:
    // 1.000000 0001 001e 0001".
    std::snprintf(line, sizeof line, "E: %.6f %04x %04x %04d\n", e.at, e.type, e.code, e.value);
    text += line;
  }
  return text;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace

UmockdevBed::UmockdevBed(const std::vector<FakeDevice>& devices) {
  // mkdtemp writes the unique name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/mivex-keys-bed.XXXXXX";
  dir_ = mkdtemp(pattern);
  std::string description;
  arguments_ = {"umockdev-run"};
  for (size_t i = 0; i < devices.size(); ++i) {
    const FakeDevice& device = devices[i];
    description += deviceRecord(device, static_cast<int>(i));
    std::string base = dir_ + "/" + device.node;
    writeFile(base + ".ioctl", ioctlRecord(device));
    arguments_.push_back("--ioctl=/dev/input/" + device.node + "=" + base + ".ioctl");
    if (!device.events.empty()) {
      writeFile(base + ".events", eventsRecord(device));
      arguments_.push_back("--evemu-events=/dev/input/" + device.node + "=" + base + ".events");
    }
  }
  writeFile(dir_ + "/devices.umockdev", description);
  arguments_.push_back("--device=" + dir_ + "/devices.umockdev");
}

UmockdevBed::~UmockdevBed() {
  std::filesystem::remove_all(dir_);
}

std::vector<std::string> UmockdevBed::command(const std::vector<std::string>& program) const {
  std::vector<std::string> argv = arguments_;
  // Ends umockdev-run's own options, so that flags of the program reach the program.
  argv.push_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

std::vector<FakeEvent> keyEvent(double at, uint16_t code, int32_t value) {
  return {{at, EV_KEY, code, value}, {at, EV_SYN, SYN_REPORT, 0}};
}

pid_t programUnder(pid_t umockdevRun, double seconds) {
  const std::string children =
      "/proc/" + std::to_string(umockdevRun) + "/task/" + std::to_string(umockdevRun) + "/children";
  for (double waited = 0; waited < seconds; waited += 0.01) {
    pid_t pid = -1;
    // A list that is absent or still empty yields no positive number, so the loop tries again.
    // With several children only the first is taken.
    std::ifstream(children) >> pid;
    if (pid > 0) return pid;
    usleep(10'000);
  }
  return -1;
}

bool processEnds(pid_t pid, double seconds) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (double waited = 0; waited < seconds; waited += 0.002) {
    // Read with plain calls: a process that goes while its stat is read fails the read
    // (ESRCH), which a stream buffer would throw.
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return true;
    const std::string text(buffer, static_cast<size_t>(got));
    // The state follows the command's closing parenthesis.
    const auto close = text.rfind(") ");
    // Searching from the end matters because a command name may itself contain ") ". A zombie
    // counts as ended, since its entry stays until its parent reaps it.
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') {
      return true;
    }
    usleep(2000);
  }
  return false;
}

}  // namespace mivex::test
