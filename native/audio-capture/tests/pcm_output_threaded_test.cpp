#include "core/pcm_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/pcm_serving_thread.h"

namespace mivex {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlockBytes = 640;  // 20 ms at 16 kHz

// Block i of a stream whose samples count up, so any gap or split shows.
Bytes block(int i) {
  Bytes b(kBlockBytes);
  for (size_t s = 0; s < kBlockBytes / 2; ++s) {
    auto v = static_cast<uint16_t>(i * (kBlockBytes / 2) + s);
    b[2 * s] = static_cast<uint8_t>(v);
    b[2 * s + 1] = static_cast<uint8_t>(v >> 8);
  }
  return b;
}

Bytes stream(int from, int to) {
  Bytes all;
  for (int i = from; i < to; ++i) {
    Bytes b = block(i);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// How the host made our standard output: a pipe, or (as some runtimes do) a socket.
enum class HostKind { pipe, socket };

// The host's end of standard output, holding about a page, read when the test says.
class HostStream {
 public:
  explicit HostStream(HostKind kind) {
    if (kind == HostKind::pipe) {
      if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
      fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    } else {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
      const int bytes = 4096;
      setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
      setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  ~HostStream() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int writeEnd() const { return fds_[1]; }
  int readEnd() const { return fds_[0]; }
  // Reads until want bytes have come or the writing end is closed.
  Bytes read(size_t want) {
    Bytes got;
    uint8_t buf[8192];
    while (got.size() < want) {
      ssize_t n = ::read(fds_[0], buf, std::min(sizeof buf, want - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  void closeEnd(int which) {
    close(fds_[which]);
    fds_[which] = -1;
  }

 private:
  int fds_[2];
};

class PcmOutputTest : public ::testing::TestWithParam<HostKind> {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  HostStream host_{GetParam()};
  DropReporter drops_;
  HostGone hostGone_;
};

INSTANTIATE_TEST_SUITE_P(HostStreams, PcmOutputTest,
                         ::testing::Values(HostKind::pipe, HostKind::socket), [](const auto& info) {
                           return info.param == HostKind::pipe ? "pipe" : "socket";
                         });

TEST_P(PcmOutputTest, HostThatKeepsUpGetsEveryBlockInOrder) {
  constexpr int kBlocks = 400;  // within the buffer, however the reader is scheduled
  Bytes got;
  std::thread reader([&] { got = host_.read(SIZE_MAX); });
  {
    PcmOutput out(host_.writeEnd(), drops_, hostGone_);
    test::PcmServingThread serving(out);
    for (int i = 0; i < kBlocks; ++i) out.write(block(i).data(), kBlockBytes);
    out.finish(std::chrono::seconds(10));
  }
  host_.closeEnd(1);
  reader.join();
  EXPECT_EQ(got, stream(0, kBlocks));
  EXPECT_EQ(drops_.total(DropSource::output), 0);
}

// A stalled host: settle drops what waits and returns the length the host will read, so
// the bytes up to it are the first capture's and the next capture's follow right after.
TEST_P(PcmOutputTest, SettleGivesTheExactLengthOfWhatTheHostWillRead) {
  constexpr int kFirst = 100;
  constexpr int kSecond = 10;
  Bytes got;
  std::thread reader;
  uint64_t first = 0;
  uint64_t second = 0;
  {
    PcmOutput out(host_.writeEnd(), drops_, hostGone_, 20 * kBlockBytes);
    test::PcmServingThread serving(out);
    for (int i = 0; i < kFirst; ++i) out.write(block(i).data(), kBlockBytes);
    first = out.settle(std::chrono::milliseconds(50));
    EXPECT_EQ(out.length(), first);
    for (int i = kFirst; i < kFirst + kSecond; ++i) out.write(block(i).data(), kBlockBytes);
    reader = std::thread([&] { got = host_.read(SIZE_MAX); });
    second = out.settle(std::chrono::seconds(10));
  }
  host_.closeEnd(1);
  reader.join();

  ASSERT_EQ(got.size(), second);
  ASSERT_LT(first, kFirst * kBlockBytes);
  const Bytes all = stream(0, kFirst);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + first), Bytes(all.begin(), all.begin() + first));
  EXPECT_EQ(Bytes(got.begin() + first, got.end()), stream(kFirst, kFirst + kSecond));
  EXPECT_EQ(2 * drops_.total(DropSource::output),
            static_cast<int64_t>(kFirst * kBlockBytes - first));
}

// Writes never wait on a host that stopped reading; what it gets when it reads again is
// what the pipe held, then the newest buffer's worth, and the rest is counted as lost.
TEST_P(PcmOutputTest, StalledHostGetsTheNewestBufferAndTheLossIsCounted) {
  constexpr size_t kBuffer = 10 * kBlockBytes;
  constexpr int kBlocks = 200;
  Bytes got;
  std::thread reader;
  {
    PcmOutput out(host_.writeEnd(), drops_, hostGone_, kBuffer);
    test::PcmServingThread serving(out);
    for (int i = 0; i < kBlocks; ++i) out.write(block(i).data(), kBlockBytes);
    reader = std::thread([&] { got = host_.read(SIZE_MAX); });
    out.finish(std::chrono::seconds(10));
  }
  host_.closeEnd(1);  // the reader ends once the pipe is empty
  reader.join();

  ASSERT_EQ(got.size() % kBlockBytes, 0u);
  const int inPipe = static_cast<int>(got.size() / kBlockBytes) - 10;
  ASSERT_GT(inPipe, 0);
  Bytes expected = stream(0, inPipe);
  Bytes newest = stream(kBlocks - 10, kBlocks);
  expected.insert(expected.end(), newest.begin(), newest.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(drops_.total(DropSource::output),
            static_cast<int64_t>((kBlocks * kBlockBytes - got.size()) / 2));
}

// The tool's main thread serves between signals: leaving serveUntil() when its fd is
// readable, with a backlog waiting, and serving again loses and reorders nothing.
TEST_P(PcmOutputTest, ServingLeftAtItsFdAndTakenUpAgainLosesNothing) {
  constexpr int kBlocks = 100;  // more than the host's page, within the buffer
  const int stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  Bytes got;
  std::thread reader;
  {
    PcmOutput out(host_.writeEnd(), drops_, hostGone_);
    for (int i = 0; i < kBlocks; ++i) out.write(block(i).data(), kBlockBytes);
    ASSERT_EQ(eventfd_write(stop, 1), 0);
    out.serveUntil(stop);  // returns: the test would hang otherwise
    eventfd_t count = 0;
    ASSERT_EQ(eventfd_read(stop, &count), 0);
    reader = std::thread([&] { got = host_.read(SIZE_MAX); });
    std::thread serving([&] { out.serveUntil(stop); });
    out.finish(std::chrono::seconds(10));
    ASSERT_EQ(eventfd_write(stop, 1), 0);
    serving.join();
  }
  host_.closeEnd(1);
  reader.join();
  close(stop);
  EXPECT_EQ(got, stream(0, kBlocks));
  EXPECT_EQ(drops_.total(DropSource::output), 0);
}

TEST_P(PcmOutputTest, FinishGivesUpOnAHostThatTakesNothing) {
  PcmOutput out(host_.writeEnd(), drops_, hostGone_, 100 * kBlockBytes);
  test::PcmServingThread serving(out);
  for (int i = 0; i < 50; ++i) out.write(block(i).data(), kBlockBytes);
  out.finish(std::chrono::milliseconds(100));  // returns: the test would hang otherwise
  EXPECT_EQ(drops_.total(DropSource::output), 0);
}

TEST_P(PcmOutputTest, BrokenPipeReportsTheHostGoneOnceAndDiscardsTheRest) {
  std::atomic<int> reports{0};
  hostGone_.setHandler([&] { ++reports; });
  PcmOutput out(host_.writeEnd(), drops_, hostGone_);
  test::PcmServingThread serving(out);
  host_.closeEnd(0);
  for (int i = 0; i < 20; ++i) out.write(block(i).data(), kBlockBytes);
  out.finish(std::chrono::seconds(10));
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(drops_.total(DropSource::output), 0);
}

// The host shares the open file description of our standard output: writing without
// waiting must not make its own end non-blocking.
TEST_P(PcmOutputTest, LeavesTheHostsDescriptionAsItWas) {
  const int flags = fcntl(host_.writeEnd(), F_GETFL);
  Bytes got;
  {
    PcmOutput out(host_.writeEnd(), drops_, hostGone_);
    test::PcmServingThread serving(out);
    out.write(block(0).data(), kBlockBytes);
    EXPECT_EQ(fcntl(host_.writeEnd(), F_GETFL), flags);
    got = host_.read(kBlockBytes);
  }
  EXPECT_EQ(got, block(0));
  EXPECT_EQ(fcntl(host_.writeEnd(), F_GETFL), flags);
}

// A file or a terminal cannot be opened anew without changing what it is; it is polled.
TEST(PcmOutputFileTest, WritesEveryBlockToAFile) {
  const int fd = memfd_create("pcm", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  DropReporter drops;
  HostGone gone;
  {
    PcmOutput out(fd, drops, gone);
    test::PcmServingThread serving(out);
    for (int i = 0; i < 20; ++i) out.write(block(i).data(), kBlockBytes);
    out.finish(std::chrono::seconds(10));
  }
  Bytes got(20 * kBlockBytes + 1);
  EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(20 * kBlockBytes));
  got.resize(20 * kBlockBytes);
  EXPECT_EQ(got, stream(0, 20));
  close(fd);
}

// Spins for about the given time; a sleep would take far longer.
void spin(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A terminal host that reads slowly: the serving thread's write of a piece waits on the
// terminal while blocks keep coming and the buffer overflows. What arrives is the
// stream in order with whole frames cut out (a two-channel frame never split, so the
// channels never swap), and every frame arrives or is counted.
void dropWhileAPieceIsBeingWritten(int channels) {
  constexpr int kFrames = 60000;  // values stay below 65536
  constexpr int kBlockFrames = 32;
  const auto frameBytes = static_cast<size_t>(2 * channels);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(terminal, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

  Bytes got;
  std::atomic<bool> written{false};
  std::thread reader([&] {
    uint8_t buf[256];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) {
        if (written.load()) return;
        continue;
      }
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      got.insert(got.end(), buf, buf + n);
      spin(std::chrono::microseconds(100));
    }
  });
  DropReporter drops;
  HostGone hostGone;
  {
    // A buffer of an odd number of frames' bytes: pieces and drops land within frames.
    PcmOutput out(terminal, drops, hostGone, PcmOutput::kPieceBytes + 4002);
    out.setChannels(channels);
    test::PcmServingThread serving(out);
    Bytes bytes(frameBytes * kBlockFrames);
    for (int first = 0; first < kFrames; first += kBlockFrames) {
      for (int f = 0; f < kBlockFrames; ++f) {
        for (int c = 0; c < channels; ++c) {
          // The second channel holds the complement, so a frame split anywhere shows.
          const auto v = static_cast<uint16_t>(c == 0 ? first + f : ~(first + f));
          bytes[frameBytes * f + 2 * c] = static_cast<uint8_t>(v);
          bytes[frameBytes * f + 2 * c + 1] = static_cast<uint8_t>(v >> 8);
        }
      }
      out.write(bytes.data(), bytes.size());
      spin(std::chrono::microseconds(10));
    }
    out.finish(std::chrono::seconds(10));
  }
  written.store(true);
  reader.join();
  close(terminal);
  close(master);

  ASSERT_EQ(got.size() % frameBytes, 0u);
  auto sample = [&](size_t frame, int c) {
    const size_t at = frame * frameBytes + 2 * static_cast<size_t>(c);
    return got[at] | got[at + 1] << 8;
  };
  const size_t frames = got.size() / frameBytes;
  for (size_t f = 0; f < frames; ++f) {
    if (f > 0) {
      ASSERT_GT(sample(f, 0), sample(f - 1, 0)) << "at frame " << f;
    }
    if (channels == 2) {
      ASSERT_EQ(sample(f, 1), sample(f, 0) ^ 0xFFFF) << "at frame " << f;
    }
  }
  EXPECT_GT(drops.total(DropSource::output), 0);
  EXPECT_EQ(drops.total(DropSource::output), static_cast<int64_t>(kFrames - frames));
}

TEST(PcmOutputTerminalTest, DropsWhileAPieceIsBeingWrittenKeepTheStreamInOrder) {
  dropWhileAPieceIsBeingWritten(1);
}

TEST(PcmOutputTerminalTest, TwoChannelDropsKeepEveryFrameWhole) {
  dropWhileAPieceIsBeingWritten(2);
}

TEST(HostGoneTest, HandlerRunsOnceWheneverItIsInstalled) {
  for (bool goneFirst : {false, true}) {
    HostGone gone;
    int runs = 0;
    if (goneFirst) gone.report();
    gone.setHandler([&] { ++runs; });
    gone.report();
    gone.report();
    EXPECT_EQ(runs, 1) << goneFirst;
  }
}

}  // namespace
}  // namespace mivex
