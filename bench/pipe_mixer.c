/* The mixer a user would write for two 16 kHz s16le mono pipes: it adds the samples
 * that both inputs have delivered, clipped, and writes them to standard output.
 * usage: pipe-mixer A B */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

enum { kMax = 16384 };

static int16_t held[2][kMax];
static size_t heldBytes[2];

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct pollfd fds[2];
  for (int i = 0; i < 2; ++i) {
    fds[i].fd = open(argv[i + 1], O_RDONLY);
    fds[i].events = POLLIN;
    if (fds[i].fd < 0) return 1;
  }
  int16_t out[kMax];
  for (;;) {
    if (poll(fds, 2, -1) < 0) return 1;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, (char*)held[i] + heldBytes[i], sizeof held[i] - heldBytes[i]);
      if (n <= 0) return 0;
      heldBytes[i] += (size_t)n;
    }
    size_t both = (heldBytes[0] < heldBytes[1] ? heldBytes[0] : heldBytes[1]) / 2;
    if (both == 0) continue;
    for (size_t k = 0; k < both; ++k) {
      int sum = held[0][k] + held[1][k];
      out[k] = (int16_t)(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
    }
    if (write(1, out, both * 2) != (ssize_t)(both * 2)) return 1;
    for (int i = 0; i < 2; ++i) {
      heldBytes[i] -= both * 2;
      memmove(held[i], (char*)held[i] + both * 2, heldBytes[i]);
    }
  }
}
