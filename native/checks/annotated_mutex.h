#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Clang's thread safety analysis checks these; other compilers see nothing.
#if defined(__clang__)
#define MIVEX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MIVEX_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) MIVEX_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY MIVEX_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) MIVEX_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) MIVEX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MIVEX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MIVEX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MIVEX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MIVEX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MIVEX_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MIVEX_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace mivex {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // True when it took the mutex; never waits.
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::unique_lock does; may give it up and take it
// again inside the scope, and waits on a condition variable with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // The mutex is held again on return, and whenever `done` is asked; so `done` may be
  // a lambda that REQUIRES the mutex.
  template <class Done>
  void wait(std::condition_variable& cv, Done done) NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(lock_, done);
  }
  template <class Rep, class Period>
  void waitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> most) {
    cv.wait_for(lock_, most);
  }
  // True when `done` holds, false when `most` passed first.
  template <class Rep, class Period, class Done>
  bool waitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> most,
               Done done) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(lock_, most, done);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace mivex
