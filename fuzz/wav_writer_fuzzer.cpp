// Recordings of random blocks under random size limits and a random file-size
// limit of the process (each write past it fails as on a full disk): the file
// left after close() is a header whose sizes are true, then the blocks in order, cut
// only between whole samples.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/resource.h>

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

// The file in a directory of this run (in memory), removed at exit.
const char* recordingPath() {
  static char dir[] = "/dev/shm/mivex-wav-fuzz-XXXXXX";
  static char path[sizeof dir + 8];
  if (path[0] == '\0') {
    require(mkdtemp(dir) != nullptr);
    std::snprintf(path, sizeof path, "%s/rec.wav", dir);
    std::atexit([] { std::filesystem::remove_all(dir); });
  }
  return path;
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
  // A recording that never got a sample on disk leaves what was there before.
  std::filesystem::remove(recordingPath());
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
  if (!writer) {
    require(fileLimit < kHeaderBytes);
    return 0;
  }
  if (!std::filesystem::exists(recordingPath())) {
    require(!blocks.empty() && (fileLimit < kHeaderBytes + 2 || maxData < blocks.front().size()));
    return 0;
  }
  std::ifstream in(recordingPath(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  require(file.size() <= fileLimit);
  require(file.size() - kHeaderBytes <= maxData);
  checkFile(file, sampleRate, blocks);
  return 0;
}
