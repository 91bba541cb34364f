#include "core/wav_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

namespace mivex {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Reads four bytes, lowest first: 00 7D 00 00 is 32000. The top byte is made unsigned before the
// shift because a value of 0x80 or more would overflow an int. The caller makes sure that at + 4
// bytes exist.
uint32_t readU32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("mivex-wav-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name = "out.wav") const { return (dir_ / name).string(); }

  std::vector<std::string> fileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A file that cannot be opened reads as empty, so tests check the size before they look at
  // header fields.
  static Bytes readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Standard error of fn, read back once fd 2 is restored so that failure
// messages stay visible. A pipe, unlike a file, ignores the file-size limit
// that some tests set.
template <class Fn>
std::vector<std::string> stderrLinesOf(Fn&& fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // The copy on fd 2 is now the only write end here. One left open would keep the read loop below
  // from ever seeing the end.
  close(fds[1]);
  // Nothing reads the pipe until fn returns, so fn may write no more than the pipe holds.
  fn();
  // This also closes the pipe's last write end, which lets the loop below finish.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> warnLine(const std::string& msg) {
  return {"{\"type\":\"warn\",\"msg\":\"" + msg + "\"}"};
}

// A file-size limit makes the kernel write part of a block and then refuse.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it turns the refused write into an ordinary
    // error, File too large.
    savedHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered, so the destructor can raise it again without privileges. It
    // holds for the whole process, the writer thread included.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back before the handler, so no write can meet the low limit with the deadly
    // default in place.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t savedHandler_;
};

TEST(WavHeaderTest, LaysOutEveryField) {
  // The RIFF size 0x7D24 is 32036, the data plus 36. The rate 0x3E80 is 16000, and 0x7D00 is 32000
  // both as bytes per second and as data size.
  const Bytes expected = {'R',  'I',  'F',  'F',  0x24, 0x7D, 0x00, 0x00, 'W',  'A',  'V',
                          'E',  'f',  'm',  't',  ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                          0x01, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x02,
                          0x00, 0x10, 0x00, 'd',  'a',  't',  'a',  0x00, 0x7D, 0x00, 0x00};
  auto h = WavWriter::header(32000, 16000);
  EXPECT_EQ(Bytes(h.begin(), h.end()), expected);
}

TEST(WavHeaderTest, SizeFieldsWrapModulo32Bits) {
  struct Case {
    uint32_t dataBytes;
    uint32_t riffSize;
  };
  // Adding 36 just reaches the largest value from 0xFFFFFFDB, and from 0xFFFFFFFF it wraps around
  // to 35.
  for (Case c : {Case{0, 36}, Case{0xFFFFFFDBu, 0xFFFFFFFFu}, Case{0xFFFFFFFFu, 35}}) {
    auto h = WavWriter::header(c.dataBytes, 48000);
    Bytes b(h.begin(), h.end());
    EXPECT_EQ(readU32(b, 4), c.riffSize);
    EXPECT_EQ(readU32(b, 40), c.dataBytes);
    EXPECT_EQ(readU32(b, 24), 48000u);
    EXPECT_EQ(readU32(b, 28), 96000u);
  }
}

TEST_F(WavWriterTest, EmptyRecordingIsAHeaderForNoSamples) {
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->path(), path());
  w->close();
  Bytes b = readFile(path());
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(readU32(b, 4), 36u);
  EXPECT_EQ(readU32(b, 40), 0u);
}

TEST_F(WavWriterTest, OneSecondGivesFinalSizes) {
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  w->append(SampleBlock(16000, 0.25f));
  w->close();
  Bytes b = readFile(path());
  // 16000 samples of two bytes follow the 44-byte header.
  ASSERT_EQ(b.size(), 32044u);
  auto h = WavWriter::header(32000, 16000);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), b.begin()));
}

TEST_F(WavWriterTest, SamplesAreConvertedInOrderLowByteFirst) {
  const float inf = std::numeric_limits<float>::infinity();
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  w->append({1.0f, 2.0f, inf, std::nanf("")});
  w->append({});
  w->append({-1.0f, -2.0f, -inf, 0.5f, -0.5f, 0.0f});
  w->close();
  Bytes b = readFile(path());
  // Values beyond full scale, infinities included, are held at 32767 or -32767, stored as FF 7F
  // and 01 80, and NaN comes out as 32767. The empty append adds nothing, so ten samples make 20
  // bytes.
  EXPECT_EQ(Bytes(b.begin() + 44, b.end()),
            (Bytes{0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0x01, 0x80,
                   0x01, 0x80, 0x01, 0x80, 0xFF, 0x3F, 0x01, 0xC0, 0x00, 0x00}));
  EXPECT_EQ(readU32(b, 40), 20u);
}

TEST_F(WavWriterTest, WithoutCloseWritesWhatWasQueuedUnderTrueSizes) {
  {
    // The inner scope releases the writer without close, and the queued block still has to reach
    // the file.
    auto w = WavWriter::create(path(), 16000);
    ASSERT_TRUE(w);
    w->append({0.5f, 0.5f});
  }
  Bytes b = readFile(path());
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(readU32(b, 4), 40u);
  EXPECT_EQ(readU32(b, 40), 4u);
}

// While the recording runs, the header follows the samples on the disk: a process
// killed now leaves a file that readers take as it is.
TEST_F(WavWriterTest, SizesFollowTheSamplesWithoutClose) {
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  for (int i = 0; i < 50; ++i) w->append(SampleBlock(320, 0.25f));
  Bytes b;
  for (int tries = 0; tries < 1000; ++tries) {
    b = readFile(path());
    // A read can catch new samples before the header has followed, so both have to match in the
    // same read. The wait gives up after about ten seconds.
    if (b.size() == 32044u && readU32(b, 40) == 32000u) break;
    usleep(10000);
  }
  ASSERT_EQ(b.size(), 32044u);
  EXPECT_EQ(readU32(b, 4), 32036u);
  EXPECT_EQ(readU32(b, 40), 32000u);
  w->close();
}

// The two files of a recording share one writer thread: each gets exactly its own
// blocks in order, whichever thread feeds it, and the one closed first leaves the other
// being written.
TEST_F(WavWriterTest, WritersSharingAThreadKeepTheirBlocksAndCloseApart) {
  auto thread = std::make_shared<WavWriterThread>();
  auto first = WavWriter::create(path("first.wav"), 16000, WavWriter::kMaxDataBytes, thread);
  auto second = WavWriter::create(path("second.wav"), 16000, WavWriter::kMaxDataBytes, thread);
  ASSERT_TRUE(first && second);
  // Blocks of 20 ms that tell the writers and their order apart.
  auto feed = [](WavWriter& w, float sign, int from, int to, Bytes& expected) {
    for (int i = from; i < to; ++i) {
      const SampleBlock block(320, sign * static_cast<float>(i % 200) / 256.0f);
      appendInt16LittleEndian(block.data(), block.size(), expected);
      w.append(block);
      usleep(200);
    }
  };
  Bytes firstExpected;
  Bytes secondExpected;
  std::thread other([&] {
    feed(*first, 1.0f, 0, 150, firstExpected);
    first->close();
  });
  feed(*second, -1.0f, 0, 300, secondExpected);
  other.join();
  feed(*second, -1.0f, 300, 350, secondExpected);
  // Still open: its batches reach the disk under true sizes without a close.
  Bytes onDisk;
  for (int tries = 0; tries < 1000; ++tries) {
    onDisk = readFile(path("second.wav"));
    if (onDisk.size() == 44 + secondExpected.size() && readU32(onDisk, 40) == secondExpected.size())
      break;
    usleep(10000);
  }
  EXPECT_EQ(onDisk.size(), 44 + secondExpected.size()) << "the second file's batches after the "
                                                          "first closed, within 10 s";
  second->close();
  for (auto [name, expected] :
       {std::pair{"first.wav", &firstExpected}, std::pair{"second.wav", &secondExpected}}) {
    const Bytes b = readFile(path(name));
    ASSERT_EQ(b.size(), 44 + expected->size()) << name;
    EXPECT_EQ(readU32(b, 40), expected->size()) << name;
    EXPECT_TRUE(std::equal(expected->begin(), expected->end(), b.begin() + 44)) << name;
  }
}

TEST_F(WavWriterTest, CallsAfterCloseChangeNothingAndStaySilent) {
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  w->append({0.5f});
  w->close();
  auto lines = stderrLinesOf([&] {
    w->append({0.5f, 0.5f});
    w->close();
  });
  Bytes b = readFile(path());
  EXPECT_EQ(b.size(), 46u);
  EXPECT_EQ(readU32(b, 40), 2u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(WavWriterTest, ReplacesAnExistingFileOnceItsRecordingIsThere) {
  std::ofstream(path()) << std::string(1000, 'x');
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  // Creating the writer leaves the old file in place, and the new recording takes its name only
  // later.
  EXPECT_EQ(fs::file_size(path()), 1000u);
  w->close();
  EXPECT_EQ(fs::file_size(path()), 44u);
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"out.wav"}));
}

// A recording that never got going leaves the earlier file as it was, and no other.
TEST_F(WavWriterTest, EarlierFileStaysWhenTheNewRecordingFails) {
  struct Case {
    const char* name;
    rlim_t limit;  // while creating and appending
    bool append;
    bool close;
  };
  // Ten bytes cannot hold the 44-byte header. Forty-five hold it and one byte more, which is half
  // a sample. The last case fails at nothing and is simply released unused, so it must not warn.
  for (Case c : {Case{"no room for the header", 10, false, true},
                 Case{"no room for a sample", 45, true, true},
                 Case{"released before any block", RLIM_INFINITY, false, false}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(path()) << std::string(1000, 'x');
    auto lines = stderrLinesOf([&] {
      // Declared before the writer, the limit is lifted only after the writer has been destroyed.
      FileSizeLimit limit(c.limit);
      auto w = WavWriter::create(path(), 16000);
      if (w && c.append) w->append({0.5f});
      if (w && c.close) w->close();
    });
    EXPECT_EQ(readFile(path()), Bytes(1000, 'x'));
    EXPECT_EQ(fileNames(), (std::vector<std::string>{"out.wav"}));
    EXPECT_EQ(lines.size(), c.limit == RLIM_INFINITY ? 0u : 1u);
  }
}

TEST_F(WavWriterTest, UnopenableFileGivesNoWriterAndOneWarningSayingWhy) {
  fs::create_directory(dir_ / "dir.wav");
  struct Case {
    std::string path;
    rlim_t room;
    const char* err;
  };
  const Case cases[] = {
      {(dir_ / "missing" / "mic.wav").string(), RLIM_INFINITY, "No such file or directory"},
      {path(), 10, "File too large"},  // opens, but takes no header
      {path("dir.wav"), RLIM_INFINITY, "Is a directory"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<WavWriter> w;
    auto lines = stderrLinesOf([&] {
      FileSizeLimit limit(c.room);
      w = WavWriter::create(c.path, 16000);
    });
    EXPECT_EQ(w, nullptr) << c.path;
    EXPECT_EQ(lines, std::vector<std::string>{"{\"type\":\"warn\",\"msg\":\"wav_open_failed path=" +
                                              c.path + "\",\"err\":\"" + c.err + "\"}"});
    EXPECT_EQ(fileNames(), std::vector<std::string>{"dir.wav"});
  }
}

struct Stamp {
  Bytes bytes;
  fs::file_time_type mtime;
  bool operator==(const Stamp&) const = default;
};

// Whatever stands at the final name or at the old partial name is never opened,
// followed or truncated: the final name is replaced as a name once samples are there.
TEST_F(WavWriterTest, WhatStandsAtItsNamesIsReplacedNeverOpened) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << std::string(1400, 't');
  fs::last_write_time(victim, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const Stamp before{readFile(victim), fs::last_write_time(victim)};
  struct Case {
    const char* name;
    std::function<int(const std::string&)> plant;
  };
  const Case cases[] = {
      {"link", [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()); }},
      {"dangling link",
       [&](const std::string& p) { return symlink((dir_ / "nowhere").c_str(), p.c_str()); }},
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
      {"device",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
      {"old recording", [](const std::string& p) { return std::ofstream(p) << "old", 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool planted = true;
    for (const std::string& at : {path(), path() + ".partial"}) {
      if (c.plant(at) == 0) continue;
      // Device nodes need CAP_MKNOD.
      if (errno != EPERM) ADD_FAILURE() << "cannot make " << at << ": " << strerror(errno);
      planted = false;
    }
    if (!planted) {
      fs::remove(path());
      continue;
    }
    std::vector<std::string> lines = stderrLinesOf([&] {
      auto w = WavWriter::create(path(), 16000);
      ASSERT_TRUE(w);
      w->append({0.5f, 0.5f});
      w->close();
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(fs::symlink_status(path()).type(), fs::file_type::regular);
    EXPECT_EQ(readFile(path()).size(), 48u);
    // The old partial name is no longer used: what stands there stays as it was.
    EXPECT_EQ(fs::symlink_status(path() + ".partial").type() == fs::file_type::regular,
              std::string(c.name) == "old recording");
    EXPECT_EQ((Stamp{readFile(victim), fs::last_write_time(victim)}), before);
    fs::remove(path());
    fs::remove(path() + ".partial");
  }
  EXPECT_EQ(fileNames(), std::vector<std::string>{"victim.txt"});
}

// A directory renamed and replaced by a link while recording: the recording stays in the
// directory it was made in.
TEST_F(WavWriterTest, DirectorySwappedDuringRecordingChangesNothing) {
  fs::create_directories(dir_ / "rec");
  fs::create_directories(dir_ / "elsewhere");
  auto w = WavWriter::create((dir_ / "rec" / "mic.wav").string(), 16000);
  ASSERT_TRUE(w);
  fs::rename(dir_ / "rec", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "rec");
  w->append(SampleBlock(100, 0.5f));
  w->close();
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(readFile((dir_ / "moved" / "mic.wav").string()).size(), 244u);
  EXPECT_EQ(w->path(), (dir_ / "rec" / "mic.wav").string());
}

// In a directory claimed for recording, partial files a killed run left are removed;
// anything else that merely looks like one stays.
TEST_F(WavWriterTest, StalePartialsOfAClaimedDirectoryAreRemoved) {
  for (const char* name :
       {"out.wav.AbCd1234.partial", "out.wav.partial", "other.wav.AbCd1234.partial"})
    std::ofstream(dir_ / name) << "stale";
  fs::create_symlink(dir_ / "nowhere", dir_ / "out.wav.Link1234.partial");
  auto dir = RecordDirectory::claim(dir_.string());
  ASSERT_TRUE(dir);
  auto w = WavWriter::create(dir, "out.wav", 16000);
  ASSERT_TRUE(w);
  w->close();
  EXPECT_EQ(fileNames(),
            (std::vector<std::string>{".mivex-recording.pid", "other.wav.AbCd1234.partial",
                                      "out.wav", "out.wav.Link1234.partial", "out.wav.partial"}));
  dir.reset();
  EXPECT_FALSE(fs::exists(dir_ / ".mivex-recording.pid"));
}

TEST_F(WavWriterTest, BlockPastSizeLimitStopsWriterAndKeepsHeaderTrue) {
  // The limit counts sample bytes only: 8 of 10 are used when the second block is refused, and the
  // file is 44 + 8 bytes long.
  auto w = WavWriter::create(path(), 16000, 10);
  ASSERT_TRUE(w);
  auto lines = stderrLinesOf([&] {
    w->append({0.5f, 0.5f, 0.5f, 0.5f});  // 8 bytes
    w->append({0.5f, 0.5f});              // would make 12
    w->append({0.5f});                    // would fit, but the writer has stopped
    w->close();
  });
  Bytes b = readFile(path());
  EXPECT_EQ(b.size(), 52u);
  EXPECT_EQ(readU32(b, 40), 8u);
  EXPECT_EQ(lines, warnLine("wav_write_failed path=" + path() + " err=File too large"));
}

TEST_F(WavWriterTest, BlockExactlyAtSizeLimitIsWritten) {
  auto w = WavWriter::create(path(), 16000, 8);
  ASSERT_TRUE(w);
  w->append({0.5f, 0.5f, 0.5f, 0.5f});
  w->close();
  EXPECT_EQ(readU32(readFile(path()), 40), 8u);
}

TEST_F(WavWriterTest, PartialWriteIsCutBackToWholeSamplesAndStopsWriter) {
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  auto lines = stderrLinesOf([&] {
    // The first block ends at byte 50 and the second is cut off at 55. Going back to a whole
    // sample leaves 54 bytes, of which 10 are data.
    FileSizeLimit limit(44 + 11);
    w->append({0.5f, 0.5f, 0.5f});  // 6 bytes
    w->append({0.5f, 0.5f, 0.5f});  // only 5 of 6 bytes fit, and half a sample is no sample
    // Closing inside the capture makes sure that the writer thread's warning is caught.
    w->close();
    w->append({0.5f});
  });
  Bytes b = readFile(path());
  ASSERT_EQ(b.size(), 54u);
  EXPECT_EQ(readU32(b, 40), 10u);
  EXPECT_EQ(lines, warnLine("wav_write_failed path=" + path() + " err=File too large"));
}

// The writer's descriptor for its partial file, found through /proc.
int partialFdOf(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.parent_path() == dir && target.extension() == ".partial")
      return std::stoi(entry.path().filename());
  }
  return -1;
}

// A disk that takes nothing (a pipe nobody reads, one page deep, put in the place of the
// writer's file): appends never wait on it; once a minute of audio waits, the writer
// stops with one warning.
TEST_F(WavWriterTest, HungDiskHoldsUpNoAppend) {
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  const int fileFd = partialFdOf(dir_);
  ASSERT_GE(fileFd, 0);
  int disk[2];
  ASSERT_EQ(pipe2(disk, O_CLOEXEC), 0);
  fcntl(disk[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(dup3(disk[1], fileFd, O_CLOEXEC), fileFd);
  close(disk[1]);
  const SampleBlock block(320, 0.25f);
  auto lines = stderrLinesOf([&] {
    // Twice the backlog: the writer thread may hold up to as much again in its write.
    for (size_t i = 0; i < 2 * WavWriter::kMaxBacklogBytes / 640 + 1; ++i) w->append(block);
  });
  EXPECT_EQ(lines, warnLine("wav_write_failed path=" + path() + " err=No buffer space available"));
  std::thread drain([&] {
    char buf[65536];
    while (read(disk[0], buf, sizeof buf) > 0) {
    }
  });
  lines = stderrLinesOf([&] { w->close(); });
  drain.join();
  close(disk[0]);
  EXPECT_TRUE(lines.empty());
}

TEST_F(WavWriterTest, FailedHeaderRewriteWarnsOnceAndStillCloses) {
  auto w = WavWriter::create(path(), 16000);
  ASSERT_TRUE(w);
  auto lines = stderrLinesOf([&] {
    {
      // The header was written in full by create, so the limit covers only the rewrite during
      // close. The second close then has room again but must stay silent.
      FileSizeLimit limit(10);
      w->close();
    }
    w->close();
  });
  EXPECT_EQ(lines, warnLine("wav_close_failed path=" + path() + " err=File too large"));
}

}  // namespace
}  // namespace mivex
