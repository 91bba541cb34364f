/*
 * Opens an input node through libevdev, refuses it unless it has a keyboard's keys, and passes its
 * events to a tracker. The descriptor and the libevdev handle are acquired together in open and
 * released together in the destructor. Each drain call reads until the kernel has nothing more, so
 * the caller only has to call it when the descriptor turns readable.
 */
#include "backends/evdev/evdev_keyboard.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>

#include "backends/shared/key_state_tracker.h"

namespace mivex {
namespace {

// The same test udev uses for a full keyboard: Esc, the digits and Q to D.
bool isKeyboard(const libevdev* dev) {
  for (unsigned code = KEY_ESC; code <= KEY_D; ++code) {
    if (!libevdev_has_event_code(dev, EV_KEY, code)) return false;
  }
  return true;
}

void feed(const input_event& event, int device, KeyStateTracker& tracker) {
  if (event.type == EV_KEY) {
    tracker.key(device, event.code, event.value);
  } else if (event.type == EV_LED && event.code == LED_CAPSL) {
    tracker.capsLockLight(event.value != 0);
  }
}

}  // namespace

std::unique_ptr<EvdevKeyboard> EvdevKeyboard::open(const std::string& path) {
  // Non-blocking, because drain relies on -EAGAIN to know that the queue is empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  libevdev* dev = nullptr;
  int rc = libevdev_new_from_fd(fd, &dev);
  if (rc < 0 || !isKeyboard(dev)) {
    libevdev_free(dev);
    ::close(fd);
    // Set last, since the clean-up calls above may change errno.
    errno = rc < 0 ? -rc : 0;
    return nullptr;
  }
  return std::unique_ptr<EvdevKeyboard>(new EvdevKeyboard(fd, dev));
}

EvdevKeyboard::~EvdevKeyboard() {
  libevdev_free(dev_);
  ::close(fd_);
}

bool EvdevKeyboard::drain(int device, KeyStateTracker& tracker) {
  unsigned mode = LIBEVDEV_READ_FLAG_NORMAL;
  for (;;) {
    input_event event;
    int rc = libevdev_next_event(dev_, mode, &event);
    if (rc == LIBEVDEV_READ_STATUS_SYNC && mode == LIBEVDEV_READ_FLAG_NORMAL) {
      // SYN_DROPPED: read the differences libevdev found, releases included.
      mode = LIBEVDEV_READ_FLAG_SYNC;
    } else if (rc == LIBEVDEV_READ_STATUS_SYNC || rc == LIBEVDEV_READ_STATUS_SUCCESS) {
      feed(event, device, tracker);
    } else if (rc == -EAGAIN && mode == LIBEVDEV_READ_FLAG_SYNC) {
      // The differences are used up; events queued after the drop are still to be read, so go on
      // in normal mode.
      mode = LIBEVDEV_READ_FLAG_NORMAL;
    } else if (rc == -EAGAIN) {
      return true;
    } else if (rc != -EINTR) {
      // An interrupted read is simply repeated; any other error ends the node, and the caller has
      // to discard it.
      return false;
    }
  }
}

}  // namespace mivex
