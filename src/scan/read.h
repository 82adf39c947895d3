// Reading the files of a listing: opened only as listed, read whole.
#pragma once

#include "scan/failure.h"
#include "scan/file.h"
#include "scan/tuning.h" // kReadSize

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace concurrency {
class ReadsAtOnce;
}

namespace scan {

// One read request of up to `size` bytes; with a `limit`, data that the page
// cache cannot give at once is read only while holding it. Returns the bytes
// read, 0 at the end; throws on a failed read.
size_t read_block(platform::ReadFile &file, void *buf, size_t size,
                  concurrency::ReadsAtOnce *limit);

// Reads until `size` bytes are in or the end is reached, however short each
// read comes back (a partly cached block does).
size_t read_full(platform::ReadFile &file, void *buf, size_t size,
                 concurrency::ReadsAtOnce *limit);

// The limit to read `files` of `folder` under: `limit` when they lie on a
// rotational disk, whose head seeks between reads side by side; none otherwise.
concurrency::ReadsAtOnce *reads_at_once_for(const std::string &folder,
                                            const std::vector<File> &files,
                                            concurrency::ReadsAtOnce &limit);

// The name by which `file` is reached in `folder`: in the working directory
// (a folder without a path) the whole path is the name.
std::string entry_name(const platform::Folder &folder, const File &file);

// Opens `file` of `folder` for reading, if it is still the file the listing
// saw, in the state it saw (or in `state`, where the caller knows it moved);
// otherwise says why not.
Outcome<platform::ReadFile> open_listed(const platform::Folder &folder,
                                        const File &file);
Outcome<platform::ReadFile> open_listed(const platform::Folder &folder,
                                        const File &file, const FileId &state);

// Memory to read into, starting on a page boundary. Some processors copy
// from the page cache several times slower into a buffer that starts a few
// bytes past one, as the heap hands out blocks of 128 KiB and more: each
// store then seems to overlap a load of the same offset in another page.
// Smaller blocks come from the heap at no such fixed offset.
class ReadBuffer {
public:
  explicit ReadBuffer(size_t size)
      : p_(static_cast<unsigned char *>(
            ::operator new[](size, std::align_val_t{kPage}))) {}
  unsigned char *get() const { return p_.get(); }
  char *chars() const { return reinterpret_cast<char *>(p_.get()); }

private:
  static constexpr size_t kPage = 4096;
  struct Free {
    void operator()(unsigned char *p) const {
      ::operator delete[](p, std::align_val_t{kPage});
    }
  };
  std::unique_ptr<unsigned char[], Free> p_;
};

// The failure that says `file` changed after the listing.
Failure changed(const File &file);

} // namespace scan
