#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivex::test {

// Redirects standard output and standard error into temporary files for its
// lifetime, so tests can read back exactly the bytes the code wrote.
class CapturedStreams {
 public:
  CapturedStreams();
  ~CapturedStreams();
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  // Everything written so far.
  std::string stdoutBytes() const;
  std::string stderrText() const;
  // Standard error split into lines, without their line feeds.
  std::vector<std::string> stderrLines() const;

 private:
  int savedOut_;
  int savedErr_;
  int outFile_;
  int errFile_;
};

// The little-endian 16-bit samples of a PCM byte stream.
std::vector<int16_t> int16Samples(const std::string& bytes);

struct CapturedOutput {
  std::string pcm;
  std::vector<std::string> lines;
};

// Ends the capture before anything is asserted, so that failures print where they are seen.
CapturedOutput take(std::optional<CapturedStreams>& streams);

}  // namespace mivex::test
