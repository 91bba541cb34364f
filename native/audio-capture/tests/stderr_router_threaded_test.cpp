#include "core/stderr_router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/status_log.h"

namespace mivex {
namespace {

struct RouteCase {
  const char* name;
  std::string in;
  std::string out;
  std::string keep;  // left for the next read
};

TEST(TakeRoutedLines, OwnLinesPassOthersBecomeWarnLines) {
  const std::string own = "{\"type\":\"status\",\"msg\":\"ready\"}";
  // In the "oops" case the start of an own line is found in mid-line, so the text before it
  // becomes a warn line of its own. A carriage return before the line feed is dropped, while a tab
  // inside the text is escaped.
  const RouteCase cases[] = {
      {"own lines pass unchanged", own + "\n" + own + "\n", own + "\n" + own + "\n", ""},
      {"a library's line", "W: [pulse] not owned by us!\n",
       "{\"type\":\"warn\",\"msg\":\"W: [pulse] not owned by us!\"}\n", ""},
      {"quotes, backslashes and controls are escaped", "a \"b\" \\c\td\r\n",
       "{\"type\":\"warn\",\"msg\":\"a \\\"b\\\" \\\\c\\td\"}\n", ""},
      {"text left without a line feed before an own line", "oops" + own + "\n",
       "{\"type\":\"warn\",\"msg\":\"oops\"}\n" + own + "\n", ""},
      {"blank lines give nothing", "\n  \r\n", "", ""},
      {"an incomplete line waits", own + "\n{\"type\":\"le", own + "\n", "{\"type\":\"le"},
  };
  for (const auto& c : cases) {
    // The call removes what it has routed from its argument, so it works on a copy, and what
    // remains is checked as well.
    std::string buffer = c.in;
    EXPECT_EQ(takeRoutedLines(buffer), c.out) << c.name;
    EXPECT_EQ(buffer, c.keep) << c.name;
  }
}

// The host's standard error is the write end of a pipe that the test reads.
class StderrRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(host_, O_CLOEXEC), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(host_[1], STDERR_FILENO);
    close(host_[1]);
  }
  void TearDown() override {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    if (host_[0] >= 0) close(host_[0]);
  }

  static bool readable(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(within.count())) == 1;
  }
  // What the host can read now, without waiting.
  std::string hostText() {
    std::string text;
    char buf[65536];
    while (readable(host_[0], std::chrono::milliseconds(0))) {
      ssize_t n = read(host_[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, n);
    }
    return text;
  }

  // What the host reads until the last writer of the pipe has gone.
  std::vector<std::string> hostLines() {
    std::string text;
    char buf[65536];
    // read gives 0 only once every write end is closed, so this blocks until the router is gone
    // and releaseHostStream has run.
    for (ssize_t n; (n = read(host_[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    std::vector<std::string> lines;
    // Text after the last line feed is not returned.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // Putting the saved descriptor back closes the pipe's write end at descriptor 2. TearDown does
  // the same again, which is harmless.
  void releaseHostStream() { dup2(saved_, STDERR_FILENO); }

  int host_[2];
  int saved_ = -1;
  HostGone hostGone_;
};

TEST_F(StderrRouterTest, KeepsOrderAndWrapsWhatOthersWrite) {
  {
    // Built after SetUp has redirected descriptor 2, so the pipe is what it finds as the host's
    // stream.
    StderrRouter router(hostGone_);
    log("status", "ready");
    const char foreign[] = "a library's words\n";
    // Written straight to the descriptor, past log, as a library would. The - 1 leaves out the
    // terminating NUL.
    ASSERT_EQ(write(STDERR_FILENO, foreign, sizeof foreign - 1),
              static_cast<ssize_t>(sizeof foreign - 1));
    log("status", "capture_started");
    router.finish(std::chrono::seconds(10));
  }
  releaseHostStream();
  EXPECT_EQ(hostLines(),
            (std::vector<std::string>{"{\"type\":\"status\",\"msg\":\"ready\"}",
                                      "{\"type\":\"warn\",\"msg\":\"a library's words\"}",
                                      "{\"type\":\"status\",\"msg\":\"capture_started\"}"}));
}

// Far more lines than the host's pipe holds while the host does not read: no writer
// waits, and once the host reads, every line arrives whole and in order.
TEST_F(StderrRouterTest, HostThatStallsHoldsUpNoWriter) {
  constexpr int kLines = 3000;  // about 300 KB
  std::vector<std::string> got;
  std::thread reader;
  {
    StderrRouter router(hostGone_);
    for (int i = 0; i < kLines; ++i) log("debug", std::to_string(i) + std::string(80, '.'));
    // Reading starts only after all the writes. Had log waited for the host, the loop above would
    // never have ended.
    reader = std::thread([&] { got = hostLines(); });
    router.finish(std::chrono::seconds(10));
  }
  // Must come before the join: the reader returns only when the last write end has closed.
  releaseHostStream();
  reader.join();
  // Stops the test on a wrong count, so that got[i] below stays in range.
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i)
    EXPECT_EQ(got[i],
              "{\"type\":\"debug\",\"msg\":\"" + std::to_string(i) + std::string(80, '.') + "\"}");
}

// The owner (main) waits on wakeFd() and serves: it is woken for what it can do and for
// nothing else, so it never spins, whether the host reads, stalls or has gone.
TEST_F(StderrRouterTest, WakesItsOwnerOnlyForWorkItCanDo) {
  using std::chrono::milliseconds;
  constexpr milliseconds kNow{0};
  constexpr milliseconds kHang{10000};  // bounds a hang only
  const std::string line(200, 'x');
  const std::string routed = "{\"type\":\"debug\",\"msg\":\"" + line + "\"}\n";
  std::atomic<int> gone{0};
  hostGone_.setHandler([&] { ++gone; });
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  // The host's pipe holds one page: a few lines fill it.
  ASSERT_GT(fcntl(host_[0], F_SETPIPE_SZ, 4096), 0);
  {
    StderrRouter router(hostGone_);
    ASSERT_GE(router.wakeFd(), 0);
    EXPECT_FALSE(readable(router.wakeFd(), kNow)) << "woken with nothing written";

    log("debug", line);
    ASSERT_TRUE(readable(router.wakeFd(), kHang)) << "not woken for a line";
    router.serve();
    EXPECT_FALSE(readable(router.wakeFd(), kNow)) << "woken again once the line went on";
    EXPECT_EQ(hostText(), routed);

    constexpr int kLines = 40;  // about 9 KB: more than the host's pipe holds
    for (int i = 0; i < kLines; ++i) log("debug", line);
    ASSERT_TRUE(readable(router.wakeFd(), kHang));
    router.serve();
    EXPECT_FALSE(readable(router.wakeFd(), kNow)) << "woken while the host takes nothing";
    std::string got = hostText();
    for (int rounds = 0; got.size() < kLines * routed.size() && rounds < 1000; ++rounds) {
      ASSERT_TRUE(readable(router.wakeFd(), kHang)) << "not woken when the host read";
      router.serve();
      got += hostText();
    }
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += routed;
    EXPECT_EQ(got, expected);

    close(host_[0]);
    host_[0] = -1;
    log("debug", line);
    ASSERT_TRUE(readable(router.wakeFd(), kHang));
    router.serve();
    EXPECT_EQ(gone.load(), 1);
    EXPECT_FALSE(readable(router.wakeFd(), kNow)) << "a host that has gone keeps it awake";
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace mivex
