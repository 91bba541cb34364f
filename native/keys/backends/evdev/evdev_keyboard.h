#pragma once

#include <memory>
#include <string>

struct libevdev;

namespace mivex {

class KeyStateTracker;

// One open keyboard node, read without grabbing. Event-loop thread only.
class EvdevKeyboard {
 public:
  // Opens the node; nothing when it cannot be opened (errno is kept) or is no
  // keyboard (errno is 0).
  static std::unique_ptr<EvdevKeyboard> open(const std::string& path);
  ~EvdevKeyboard();
  EvdevKeyboard(const EvdevKeyboard&) = delete;
  EvdevKeyboard& operator=(const EvdevKeyboard&) = delete;

  int fd() const { return fd_; }
  // Feeds every pending event to the tracker as `device`, resynchronising after
  // the kernel dropped events. False once the node has gone.
  bool drain(int device, KeyStateTracker& tracker);

 private:
  EvdevKeyboard(int fd, libevdev* dev) : fd_(fd), dev_(dev) {}

  int fd_;
  libevdev* dev_;
};

}  // namespace mivex
