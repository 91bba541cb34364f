#include "core/audio_mixer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/globals.h"
#include "core/number_format.h"
#include "core/pcm_sink.h"
#include "core/status_log.h"
#include "core/std_streams.h"
#include "core/wav_writer.h"

namespace mivex {
namespace {

// What one microphone push measured, for the debug line.
struct MixStats {
  int64_t pushCount = 0;
  int64_t micN = 0;
  int64_t sysAvail = 0;
  float micRms = 0.0f;
  float sysRms = 0.0f;
  int64_t clipped = 0;
  float maxAbsMixed = 0.0f;
  std::optional<EchoStats> echo;
};

// Per-thread output buffer: the PCM bytes of one push, written outside the lock.
std::vector<uint8_t>& pcmScratch(size_t samples) {
  thread_local std::vector<uint8_t> bytes;
  bytes.resize(2 * samples);
  return bytes;
}

void storeLittleEndian(uint8_t* at, int16_t sample) {
  auto v = static_cast<uint16_t>(sample);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 2);
  } else {
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>(v >> 8);
  }
}

std::string levelsLine(double mic, double system) {
  return "{\"type\":\"levels\",\"mic\":" + formatFixed(mic, 5) +
         ",\"system\":" + formatFixed(system, 5) + "}\n";
}

bool debugLineDue(int64_t pushCount) {
  return pushCount < 6 || pushCount % 50 == 0;
}

void logMixStats(const MixStats& s) {
  log("debug", "mix#" + std::to_string(s.pushCount) + " micN=" + std::to_string(s.micN) +
                   " sysAvail=" + std::to_string(s.sysAvail) +
                   " micRms=" + formatFixed(s.micRms, 4) + " sysRms=" + formatFixed(s.sysRms, 4) +
                   " clipped=" + std::to_string(s.clipped) +
                   " maxAbsMixed=" + formatFixed(s.maxAbsMixed, 4) +
                   (s.echo ? " echoDelayMs=" + std::to_string(s.echo->delayMs) +
                                 " echoErleDb=" + std::to_string(s.echo->erleDb)
                           : std::string()));
}

std::string joinPath(const std::string& dir, const char* name) {
  size_t end = dir.find_last_not_of('/');
  if (end == std::string::npos) return dir.empty() ? name : std::string("/") + name;
  return dir.substr(0, end + 1) + "/" + name;
}

void closeWriter(const std::shared_ptr<WavWriter>& writer) {
  if (writer) writer->close();
}

// toInt16Sample with the in-range case laid out as the likely one: left to
// itself the compiler moves the scaling out of the loop's straight line.
// NaN fails both comparisons and gives 32767.
int16_t toInt16Clamped(float m) {
  if (m < 1.0f && m >= -1.0f) [[likely]] {
    return static_cast<int16_t>(m * 32767.0f);
  }
  return m < -1.0f ? int16_t{-32767} : int16_t{32767};
}

// What one pass over a microphone block measured.
struct MixSums {
  double micSq = 0.0;
  double sysSq = 0.0;
  int64_t clipped = 0;
  float maxAbs = 0.0f;

  // One mixed sample: counted, tracked, stored as 16-bit little-endian.
  void put(uint8_t* at, float m) {
    float mag = std::fabs(m);
    clipped += mag > 1.0f;
    maxAbs = std::max(maxAbs, mag);  // a NaN never replaces the maximum
    storeLittleEndian(at, toInt16Clamped(m));
  }
};

// Sums of squares, each in index order in double.
void sumSquares(const float* mic, int64_t n, const float* sys, int64_t a, MixSums& sums) {
  double micSq = 0.0;
  double sysSq = 0.0;
  for (int64_t j = 0; j < a; ++j) {
    double mv = mic[j];
    double sv = sys[j];
    micSq += mv * mv;
    sysSq += sv * sv;
  }
  for (int64_t j = a; j < n; ++j) {
    double mv = mic[j];
    micSq += mv * mv;
  }
  sums.micSq = micSq;
  sums.sysSq = sysSq;
}

#if defined(__SSE2__)
// Eight samples at a time with the scalar rule's exact selects: minps and
// maxps return their second operand for NaN, so a NaN sum becomes 1.0 before
// scaling and never becomes the maximum; packssdw cannot saturate within
// -32767..32767. Returns how many samples it did.
int64_t mixEight(const float* mic, const float* sys, int64_t count, uint8_t* out, MixSums& sums) {
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 minusOne = _mm_set1_ps(-1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  __m128 maxAbs = _mm_set1_ps(sums.maxAbs);
  __m128i clipped = _mm_setzero_si128();
  int64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m128i halves[2];
    for (int h = 0; h < 2; ++h) {
      __m128 m = _mm_loadu_ps(mic + j + 4 * h);
      if (sys != nullptr) m = _mm_add_ps(m, _mm_loadu_ps(sys + j + 4 * h));
      __m128 mag = _mm_and_ps(m, absMask);
      clipped = _mm_sub_epi32(clipped, _mm_castps_si128(_mm_cmpgt_ps(mag, one)));
      maxAbs = _mm_max_ps(mag, maxAbs);
      __m128 c = _mm_max_ps(_mm_min_ps(m, one), minusOne);
      halves[h] = _mm_cvttps_epi32(_mm_mul_ps(c, scale));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j),
                     _mm_packs_epi32(halves[0], halves[1]));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, maxAbs);
  for (float lane : lanes) sums.maxAbs = std::max(sums.maxAbs, lane);
  alignas(16) int32_t counts[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(counts), clipped);
  for (int32_t c : counts) sums.clipped += c;
  return j;
}
#else
int64_t mixEight(const float*, const float*, int64_t, uint8_t*, MixSums&) {
  return 0;
}
#endif

// Mixes count samples (sys may be null: the microphone alone) into out.
void mixRange(const float* mic, const float* sys, int64_t count, uint8_t* out, MixSums& sums) {
  for (int64_t j = mixEight(mic, sys, count, out, sums); j < count; ++j) {
    sums.put(out + 2 * j, sys != nullptr ? mic[j] + sys[j] : mic[j]);
  }
}

// The sums first, then the mix in a pass of its own, which can go wide.
MixSums mixInto(const float* mic, int64_t n, const float* sys, int64_t a, uint8_t* out) {
  MixSums sums;
  sumSquares(mic, n, sys, a, sums);
  mixRange(mic, sys, a, out, sums);
  // Without the 0.0f of silence: it would only turn -0.0 into +0.0, which converts the same.
  mixRange(mic + a, nullptr, n - a, out + 2 * a, sums);
  return sums;
}

}  // namespace

AudioMixer::AudioMixer(PcmSink& pcm)
    : pcm_(pcm), levelWindowSamples_(static_cast<int64_t>(TARGET_SAMPLE_RATE)) {}

void AudioMixer::setEchoCancel(bool on) {
  echo_.reset();
  echoCancel_.store(on);
}

void AudioMixer::pushMic(const SampleBlock& block) {
  if (block.empty()) return;
  const auto n = static_cast<int64_t>(block.size());
  const bool cancelling = echoCancel_.load();
  const float* mic = block.data();
  if (cancelling) {
    thread_local SampleBlock cleaned;
    cleaned.resize(block.size());
    echo_.process(block.data(), block.size(), cleaned.data());
    mic = cleaned.data();
  }
  std::vector<uint8_t>& pcm = pcmScratch(block.size());
  std::shared_ptr<WavWriter> writer;
  std::string levels;
  MixStats stats;
  {
    std::lock_guard<std::mutex> guard(lock_);
    writer = micWriter_;
    const int64_t a = std::min<int64_t>(n, static_cast<int64_t>(sysBuffer_.size()));
    const MixSums sums = mixInto(mic, n, sysBuffer_.data(), a, pcm.data());
    const double micSq = sums.micSq;
    const double sysSq = sums.sysSq;
    stats.clipped = sums.clipped;
    stats.maxAbsMixed = sums.maxAbs;
    stats.micN = n;
    stats.sysAvail = a;
    stats.micRms = static_cast<float>(std::sqrt(micSq / static_cast<double>(n)));
    stats.sysRms = a > 0 ? static_cast<float>(std::sqrt(sysSq / static_cast<double>(a))) : 0.0f;
    levels = advanceLevelWindow(micSq, sysSq, n, a);
    sysBuffer_.erase(sysBuffer_.begin(), sysBuffer_.begin() + a);
    stats.pushCount = ++pushCount_;
  }
  if (!levels.empty()) writeStderr(levels);
  if (writer) writer->append(block);
  pcm_.write(pcm.data(), pcm.size());
  if (VERBOSE_AUDIO && debugLineDue(stats.pushCount)) {
    if (cancelling) stats.echo = echo_.stats();
    logMixStats(stats);
  }
}

std::string AudioMixer::advanceLevelWindow(double micSq, double sysSq, int64_t n, int64_t a) {
  levelMicSq_ += micSq;
  levelSysSq_ += sysSq;
  levelMicN_ += n;
  levelSysN_ += a;
  if (levelMicN_ < levelWindowSamples_) return {};
  double mic = std::sqrt(levelMicSq_ / static_cast<double>(levelMicN_));
  double sys = levelSysN_ < 1 ? 0.0 : std::sqrt(levelSysSq_ / static_cast<double>(levelSysN_));
  levelMicSq_ = levelSysSq_ = 0.0;
  levelMicN_ = levelSysN_ = 0;
  return levelsLine(mic, sys);
}

void AudioMixer::pushSystem(const SampleBlock& block) {
  if (block.empty()) return;
  std::shared_ptr<WavWriter> writer;
  if (systemOnly_.load()) {
    std::vector<uint8_t>& pcm = pcmScratch(0);
    pcm.clear();
    appendInt16LittleEndian(block.data(), block.size(), pcm);
    {
      std::lock_guard<std::mutex> guard(lock_);
      writer = sysWriter_;
    }
    pcm_.write(pcm.data(), pcm.size());
  } else {
    if (echoCancel_.load()) echo_.feedReference(block.data(), block.size());
    std::lock_guard<std::mutex> guard(lock_);
    writer = sysWriter_;
    sysBuffer_.insert(sysBuffer_.end(), block.begin(), block.end());
    if (static_cast<int64_t>(sysBuffer_.size()) > maxSysBufferSamples) {
      sysBuffer_.erase(sysBuffer_.begin(), sysBuffer_.end() - maxSysBufferSamples);
    }
  }
  if (writer) writer->append(block);
}

std::optional<RecordingPaths> AudioMixer::startRecording(const std::string& dir) {
  // Writers from an overlapping START are finished first: the new ones may
  // truncate the very same files.
  stopRecording();
  RecordingPaths paths{joinPath(dir, "mic.wav"), joinPath(dir, "system.wav")};
  const auto rate = static_cast<uint32_t>(TARGET_SAMPLE_RATE);
  auto mic = WavWriter::create(paths.mic, rate);
  if (!mic) return std::nullopt;
  auto sys = WavWriter::create(paths.system, rate);
  if (!sys) return std::nullopt;
  std::shared_ptr<WavWriter> oldMic;
  std::shared_ptr<WavWriter> oldSys;
  {
    std::lock_guard<std::mutex> guard(lock_);
    oldMic = std::exchange(micWriter_, std::move(mic));
    oldSys = std::exchange(sysWriter_, std::move(sys));
  }
  // Another START may have stored writers meanwhile.
  closeWriter(oldMic);
  closeWriter(oldSys);
  return paths;
}

void AudioMixer::stopRecording() {
  std::shared_ptr<WavWriter> mic;
  std::shared_ptr<WavWriter> sys;
  {
    std::lock_guard<std::mutex> guard(lock_);
    mic = std::exchange(micWriter_, nullptr);
    sys = std::exchange(sysWriter_, nullptr);
  }
  closeWriter(mic);
  closeWriter(sys);
}

void AudioMixer::clearQueues() {
  std::lock_guard<std::mutex> guard(lock_);
  SampleBlock().swap(sysBuffer_);
}

}  // namespace mivex
