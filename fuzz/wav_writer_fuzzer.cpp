// Recordings of random blocks under random size limits and a random file-size
// limit of the process (each write past it fails as on a full disk), over a name where
// a link to another file or a FIFO may stand: the file left after close() is a header
// whose sizes are true, then the blocks in order, cut only between whole samples; what
// stood at the name stays as it was until a sample is on the disk, and is never
// followed or opened.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/wav_writer.h"

namespace mivex::fuzz {
namespace {

constexpr size_t kHeaderBytes = 44;

void require(bool holds) {
  if (!holds) std::abort();
}

// A directory of this run (in memory), removed at exit.
const std::filesystem::path& runDir() {
  static const std::filesystem::path dir = [] {
    static char name[] = "/dev/shm/mivex-wav-fuzz-XXXXXX";
    require(mkdtemp(name) != nullptr);
    std::atexit([] { std::filesystem::remove_all(name); });
    return std::filesystem::path(name);
  }();
  return dir;
}

const char* recordingPath() {
  static const std::string path = (runDir() / "rec.wav").string();
  return path.c_str();
}

// A file of the user's that a link at the recording's name points at.
const std::string& victimPath() {
  static const std::string path = (runDir() / "victim").string();
  return path;
}

const std::string kVictimText = "the user's own file\n";

enum class Planted { nothing, link, fifo };

void plant(Planted what) {
  std::filesystem::remove(recordingPath());
  std::ofstream(victimPath(), std::ios::binary | std::ios::trunc) << kVictimText;
  if (what == Planted::link) require(symlink(victimPath().c_str(), recordingPath()) == 0);
  if (what == Planted::fifo) require(mkfifo(recordingPath(), 0600) == 0);
}

bool stillPlanted(Planted what) {
  const auto type = std::filesystem::symlink_status(recordingPath()).type();
  return what == Planted::link   ? type == std::filesystem::file_type::symlink
         : what == Planted::fifo ? type == std::filesystem::file_type::fifo
                                 : type == std::filesystem::file_type::not_found;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Only the recording's name is left, beside the victim: no partial file stays behind.
bool nothingElseLeft() {
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(runDir())) {
    (void)entry;
    ++entries;
  }
  return entries <= 2;
}

void limitFileSize(rlim_t bytes) {
  rlimit limit{};
  require(getrlimit(RLIMIT_FSIZE, &limit) == 0);
  limit.rlim_cur = bytes;
  require(setrlimit(RLIMIT_FSIZE, &limit) == 0);
}

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

float sampleValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return input.ConsumeFloatingPoint<float>();
    case 1:
      return NAN;
    default:
      return input.ConsumeFloatingPointInRange(-1.0f, 1.0f);
  }
}

std::string pcmOf(const SampleBlock& block) {
  std::vector<uint8_t> bytes;
  appendInt16LittleEndian(block.data(), block.size(), bytes);
  return std::string(bytes.begin(), bytes.end());
}

void checkFile(const std::string& file, uint32_t sampleRate,
               const std::vector<std::string>& blocks) {
  require(file.size() >= kHeaderBytes);
  const std::string data = file.substr(kHeaderBytes);
  require(file.substr(0, kHeaderBytes) == [&] {
    auto h = WavWriter::header(static_cast<uint32_t>(data.size()), sampleRate);
    return std::string(h.begin(), h.end());
  }());
  require(le32(file, 4) == file.size() - 8 && le32(file, 40) == data.size());
  // What reached the disk: the blocks in order, cut only between whole samples (a
  // failed write keeps the samples written before it).
  std::string appended;
  for (const auto& block : blocks) appended += block;
  require(data.size() % 2 == 0 && appended.compare(0, data.size(), data) == 0);
}

}  // namespace
}  // namespace mivex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mivex;
  using namespace mivex::fuzz;
  static const bool ready = [] { return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR; }();
  require(ready);
  FuzzedDataProvider input(data, size);
  const auto sampleRate = input.ConsumeBool() ? 16000u : input.ConsumeIntegral<uint32_t>();
  const uint64_t maxData = input.ConsumeBool() ? WavWriter::kMaxDataBytes
                                               : input.ConsumeIntegralInRange<uint64_t>(0, 20000);
  const rlim_t fileLimit =
      input.ConsumeBool() ? RLIM_INFINITY : input.ConsumeIntegralInRange<rlim_t>(0, 30000);
  const auto planted = static_cast<Planted>(input.ConsumeIntegralInRange(0, 2));
  plant(planted);
  limitFileSize(fileLimit);
  auto writer = WavWriter::create(recordingPath(), sampleRate, maxData);
  std::vector<std::string> blocks;
  while (writer && input.remaining_bytes() > 0) {
    SampleBlock block(input.ConsumeIntegralInRange<size_t>(0, 3000));
    for (float& s : block) s = sampleValue(input);
    writer->append(block);
    if (!block.empty()) blocks.push_back(pcmOf(block));
  }
  if (writer) writer->close();
  limitFileSize(RLIM_INFINITY);
  require(readAll(victimPath()) == kVictimText);
  require(nothingElseLeft());
  // A recording that never got a sample on disk leaves what was there before.
  if (!writer) {
    require(fileLimit < kHeaderBytes && stillPlanted(planted));
    return 0;
  }
  if (std::filesystem::symlink_status(recordingPath()).type() !=
      std::filesystem::file_type::regular) {
    require(stillPlanted(planted));
    require(!blocks.empty() && (fileLimit < kHeaderBytes + 2 || maxData < blocks.front().size()));
    return 0;
  }
  const std::string file = readAll(recordingPath());
  require(file.size() <= fileLimit);
  require(file.size() - kHeaderBytes <= maxData);
  checkFile(file, sampleRate, blocks);
  return 0;
}
