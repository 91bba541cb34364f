#pragma once

#include <map>
#include <memory>
#include <string>

#include "backends/evdev/evdev_keyboard.h"
#include "backends/shared/key_state_tracker.h"
#include "platform/key_event_source.h"

namespace mivex {

// Every keyboard among /dev/input/event*, virtual ones included, all at once;
// nodes that appear later are opened, nodes that end are dropped. One epoll
// descriptor covers the keyboards and the directory watch. Event-loop thread only.
class EvdevSource final : public KeyEventSource {
 public:
  // Nothing when the directory cannot be watched or no keyboard can be opened;
  // `denied` then tells whether a node or the directory refused access.
  static std::unique_ptr<EvdevSource> open(KeyEventSink& sink, bool& denied);
  ~EvdevSource() override;
  EvdevSource(const EvdevSource&) = delete;
  EvdevSource& operator=(const EvdevSource&) = delete;

  int pollFd() const override { return epoll_; }
  void dispatch() override;

 private:
  struct Node {
    int device;
    std::unique_ptr<EvdevKeyboard> keyboard;
  };

  EvdevSource(KeyEventSink& sink, int epoll, int inotify);
  bool scan(bool& denied);
  void readDirectoryChanges();
  void add(const std::string& name, bool& denied);
  void remove(const std::string& name);
  void drain(int device, bool hungUp);

  KeyStateTracker tracker_;
  int epoll_;
  int inotify_;
  int nextDevice_ = 1;
  std::map<std::string, Node> nodes_;  // by node name, e.g. "event3"
};

}  // namespace mivex
