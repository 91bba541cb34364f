#include "core/pcm_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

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

// The host's end of standard output: a pipe of one page, read when the test says.
class HostPipe {
 public:
  HostPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~HostPipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int writeEnd() const { return fds_[1]; }
  // Reads until want bytes have come or the pipe is closed.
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

class PcmOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  HostPipe host_;
  DropReporter drops_;
  HostGone hostGone_;
};

TEST_F(PcmOutputTest, HostThatKeepsUpGetsEveryBlockInOrder) {
  constexpr int kBlocks = 400;  // within the buffer, however the reader is scheduled
  Bytes got;
  std::thread reader([&] { got = host_.read(SIZE_MAX); });
  {
    PcmOutput out(host_.writeEnd(), drops_, hostGone_);
    for (int i = 0; i < kBlocks; ++i) out.write(block(i).data(), kBlockBytes);
    out.finish(std::chrono::seconds(10));
  }
  host_.closeEnd(1);
  reader.join();
  EXPECT_EQ(got, stream(0, kBlocks));
  EXPECT_EQ(drops_.total(DropSource::output), 0);
}

// Writes never wait on a host that stopped reading; what it gets when it reads again is
// what the pipe held, then the newest buffer's worth, and the rest is counted as lost.
TEST_F(PcmOutputTest, StalledHostGetsTheNewestBufferAndTheLossIsCounted) {
  constexpr size_t kBuffer = 10 * kBlockBytes;
  constexpr int kBlocks = 200;
  Bytes got;
  std::thread reader;
  {
    PcmOutput out(host_.writeEnd(), drops_, hostGone_, kBuffer);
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

TEST_F(PcmOutputTest, FinishGivesUpOnAHostThatTakesNothing) {
  PcmOutput out(host_.writeEnd(), drops_, hostGone_, 100 * kBlockBytes);
  for (int i = 0; i < 50; ++i) out.write(block(i).data(), kBlockBytes);
  out.finish(std::chrono::milliseconds(100));  // returns: the test would hang otherwise
  EXPECT_EQ(drops_.total(DropSource::output), 0);
}

TEST_F(PcmOutputTest, BrokenPipeReportsTheHostGoneOnceAndDiscardsTheRest) {
  std::atomic<int> reports{0};
  hostGone_.setHandler([&] { ++reports; });
  PcmOutput out(host_.writeEnd(), drops_, hostGone_);
  host_.closeEnd(0);
  for (int i = 0; i < 20; ++i) out.write(block(i).data(), kBlockBytes);
  out.finish(std::chrono::seconds(10));
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(drops_.total(DropSource::output), 0);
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
