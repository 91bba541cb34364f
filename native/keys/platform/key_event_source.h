#pragma once

namespace mivex {

// A listen-only source of the user's key events, driven by the tool's one event
// loop: the loop waits for pollFd() to become readable, then calls dispatch(),
// which feeds whatever is pending to the source's sink without blocking.
class KeyEventSource {
 public:
  virtual ~KeyEventSource() = default;
  virtual int pollFd() const = 0;
  virtual void dispatch() = 0;
};

}  // namespace mivex
