/*
 * Swaps an environment variable for the length of a test scope, and reads MIVEX_TEST_AUDIO_SERVER
 * to tell whether the tests run on PipeWire.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace mivex::test {

// Sets an environment variable for its lifetime and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    // Copied before setenv, which may invalidate getenv's pointer. A variable that was unset
    // leaves old_ empty, so the destructor removes it.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline bool onPipeWire() {
  const char* kind = std::getenv("MIVEX_TEST_AUDIO_SERVER");
  return kind && std::string(kind) == "pipewire";
}

}  // namespace mivex::test
