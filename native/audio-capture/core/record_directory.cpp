#include "core/record_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

constexpr std::string_view kPartialEnding = ".partial";
constexpr int kRandomChars = 8;
// Where the holder of a directory notes its process id.
constexpr const char* kPidName = ".mivex-recording.pid";

std::string withoutTrailingSlashes(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  return end == std::string::npos ? path.substr(0, 1) : path.substr(0, end + 1);
}

std::string randomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string part(kRandomChars, 'x');
  for (char& c : part) c = kChars[pick(random)];
  return part;
}

// base + "." + kRandomChars characters + kPartialEnding, as createUnique names them.
bool isPartialOf(std::string_view name, std::string_view base) {
  return name.size() == base.size() + 1 + kRandomChars + kPartialEnding.size() &&
         name.substr(0, base.size()) == base && name[base.size()] == '.' &&
         name.substr(name.size() - kPartialEnding.size()) == kPartialEnding;
}

void warnDirFailed(const std::string& dir, const std::string& description) {
  writeStderr(JsonLine()
                  .add("type", "warn")
                  .add("msg", "recording_dir_failed: " + description)
                  .add("dir", dir)
                  .text());
}

// The n of <stem>-<n>.wav: decimal digits only, small enough to count on from.
std::optional<uint64_t> numberIn(std::string_view name, std::string_view stem) {
  constexpr std::string_view kEnding = ".wav";
  constexpr size_t kMaxDigits = 18;
  if (name.size() <= stem.size() + 1 + kEnding.size() || name.substr(0, stem.size()) != stem ||
      name[stem.size()] != '-' || name.substr(name.size() - kEnding.size()) != kEnding)
    return std::nullopt;
  const std::string_view digits =
      name.substr(stem.size() + 1, name.size() - stem.size() - 1 - kEnding.size());
  if (digits.size() > kMaxDigits) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

RecordDirectory::RecordDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

RecordDirectory::~RecordDirectory() {
  if (held_) ::unlinkat(fd_, kPidName, 0);
  ::close(fd_);  // releases the lock
}

std::shared_ptr<RecordDirectory> RecordDirectory::open(const std::string& path, int* err) {
  std::string bare = withoutTrailingSlashes(path);
  int fd = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  return std::shared_ptr<RecordDirectory>(new RecordDirectory(fd, std::move(bare)));
}

std::shared_ptr<RecordDirectory> RecordDirectory::claim(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    warnDirFailed(withoutTrailingSlashes(path), error.message());
    return nullptr;
  }
  int err = 0;
  auto dir = open(path, &err);
  if (!dir) {
    // A link at the directory's place is not followed: it may have been planted there.
    const std::string bare = withoutTrailingSlashes(path);
    struct stat st;
    const bool link = ::lstat(bare.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    warnDirFailed(bare, link ? bare + " is a symbolic link" : std::strerror(err));
    return nullptr;
  }
  if (::flock(dir->fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      warnDirFailed(dir->path_, std::strerror(errno));
      return nullptr;
    }
    const long pid = dir->notedPid();
    log("warn", "recording_dir_busy dir=" + dir->path_ +
                    (pid > 0 ? " pid=" + std::to_string(pid) : std::string()) +
                    ": another capture records there");
    return nullptr;
  }
  dir->held_ = true;
  dir->notePid();
  return dir;
}

std::string RecordDirectory::pathOf(std::string_view name) const {
  return (path_ == "/" ? path_ : path_ + "/") + std::string(name);
}

RecordDirectory::NewFile RecordDirectory::createUnique(std::string_view base, int* err) const {
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    NewFile file{-1, std::string(base) + "." + randomPart() + std::string(kPartialEnding)};
    // O_EXCL refuses whatever stands under the name, a link included; O_NONBLOCK keeps the
    // open from ever waiting.
    file.fd = ::openat(fd_, file.name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (file.fd >= 0) return file;
    if (errno != EEXIST) break;
  }
  *err = errno;
  return {};
}

int RecordDirectory::replace(const std::string& from, std::string_view to) const {
  return ::renameat(fd_, from.c_str(), fd_, std::string(to).c_str()) == 0 ? 0 : errno;
}

void RecordDirectory::remove(const std::string& name) const {
  ::unlinkat(fd_, name.c_str(), 0);
}

int RecordDirectory::replaceable(std::string_view name) const {
  const std::string n(name);
  struct stat st;
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // A file the user made read-only keeps it.
  if (S_ISREG(st.st_mode) && ::faccessat(fd_, n.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

uint64_t RecordDirectory::highestNumber(std::initializer_list<std::string_view> stems) const {
  uint64_t highest = 0;
  forEachName([&](const char* name) {
    for (std::string_view stem : stems) {
      if (auto n = numberIn(name, stem)) highest = std::max(highest, *n);
    }
  });
  return highest;
}

void RecordDirectory::forEachName(const std::function<void(const char*)>& visit) const {
  int listFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* list = ::fdopendir(listFd);
  if (!list) {
    ::close(listFd);
    return;
  }
  while (const dirent* entry = ::readdir(list)) visit(entry->d_name);
  ::closedir(list);
}

void RecordDirectory::removeStalePartials(std::string_view base) const {
  forEachName([&](const char* name) {
    struct stat st;
    if (isPartialOf(name, base) && ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      ::unlinkat(fd_, name, 0);
    }
  });
}

void RecordDirectory::notePid() const {
  int err = 0;
  NewFile file = createUnique(kPidName, &err);
  if (file.fd < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  const bool written = ::write(file.fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(file.fd);
  if (!written || replace(file.name, kPidName) != 0) remove(file.name);
}

long RecordDirectory::notedPid() const {
  // Read only from a regular file, so a FIFO or device planted there is never opened.
  struct stat before;
  if (::fstatat(fd_, kPidName, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
    return 0;
  int fd = ::openat(fd_, kPidName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  char text[24] = {};
  const bool same = ::fstat(fd, &st) == 0 && st.st_ino == before.st_ino &&
                    st.st_dev == before.st_dev && S_ISREG(st.st_mode);
  const ssize_t n = same ? ::read(fd, text, sizeof text - 1) : -1;
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && (*end == '\n' || *end == '\0') ? pid : 0;
}

}  // namespace mivex
