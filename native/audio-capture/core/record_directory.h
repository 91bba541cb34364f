#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace mivex {

// The directory that receives the recordings, opened once: every file in it is made,
// replaced and removed through this descriptor, so a directory renamed, swapped or planted
// at its path meanwhile changes nothing. A link at the directory's own last component is
// not followed. Safe for concurrent use; holds no lock of the process.
class RecordDirectory {
 public:
  // A file made by createUnique: fd is open for writing, name is new in the directory.
  struct NewFile {
    int fd = -1;
    std::string name;
  };

  // Opens the directory at path, which exists; nullptr with the errno in *err.
  static std::shared_ptr<RecordDirectory> open(const std::string& path, int* err);
  // Creates path with its parents where missing, opens it and holds it for this process
  // alone (flock on the directory, released with the last reference). nullptr and one
  // warn line when it cannot be had: recording_dir_failed, or recording_dir_busy naming
  // the process that holds it.
  static std::shared_ptr<RecordDirectory> claim(const std::string& path);
  ~RecordDirectory();
  RecordDirectory(const RecordDirectory&) = delete;
  RecordDirectory& operator=(const RecordDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The path of a file in the directory, for lines and callers.
  std::string pathOf(std::string_view name) const;

  // Creates a file that nobody else has opened, named after base with a random part and
  // the ".partial" ending, refusing anything that stands under the chosen name; the errno
  // in *err on failure.
  NewFile createUnique(std::string_view base, int* err) const;
  // Puts the file `from` in place of `to`: whatever was at `to` (a file, a link, a FIFO,
  // a device) is replaced as a name, never opened. 0 or the errno.
  int replace(const std::string& from, std::string_view to) const;
  void remove(const std::string& name) const;
  // Whether a new file may take the place of name: nothing is there, or anything but a
  // directory or a regular file the user cannot write. 0 or the errno saying why not.
  int replaceable(std::string_view name) const;
  // The highest n of the files named <stem>-<n>.wav for any of stems, 0 when none.
  uint64_t highestNumber(std::initializer_list<std::string_view> stems) const;
  // Held by claim(): no other process records here.
  bool held() const { return held_; }
  // Removes the regular partial files of base that a killed process left behind.
  // REQUIRES: held(), and no recording of base being made by this process.
  void removeStalePartials(std::string_view base) const;

 private:
  RecordDirectory(int fd, std::string path);
  // Calls visit with each name in the directory (unlinking the visited name is allowed).
  void forEachName(const std::function<void(const char*)>& visit) const;
  // Writes this process's id where a tool refused by the lock reads it.
  void notePid() const;
  // The id another tool noted, or 0.
  long notedPid() const;

  const int fd_;
  const std::string path_;
  bool held_ = false;
};

}  // namespace mivex
