// Reading the files of a listing: opened only as listed, read whole.
#include "scan/read.h"

#include "concurrency/reads_at_once.h"

#include <mutex>
#include <new>

namespace scan {

Failure changed(const File &file) {
  return {Failure::Kind::changed,
          quoted(file.path()) + " changed after the folder was listed"};
}

concurrency::ReadsAtOnce *reads_at_once_for(const std::string &folder,
                                            const std::vector<File> &files,
                                            concurrency::ReadsAtOnce &limit) {
  // The first file's device answers for all of them, so an empty list, with no device to ask
  // about, gets no limit.
  return !files.empty() && platform::rotational_disk(folder, files[0].id.device)
             ? &limit
             : nullptr;
}

size_t read_block(platform::ReadFile &file, void *buf, size_t size,
                  concurrency::ReadsAtOnce *limit) {
  if (!limit)
    return file.read(buf, size);
  // Only bytes actually read from the cache count; a 0 or a refusal may not
  // mean the end, so the plain read decides.
  long n = file.read_if_cached(buf, size);
  if (n > 0)
    return static_cast<size_t>(n);
  // Held for this one request only, so readers waiting for the disk can get a turn between blocks;
  // the cached read above never waits for it.
  std::lock_guard<concurrency::ReadsAtOnce> hold(*limit);
  return file.read(buf, size);
}

size_t read_full(platform::ReadFile &file, void *buf, size_t size,
                 concurrency::ReadsAtOnce *limit) {
  size_t got = 0;
  while (got < size) {
    // Asks only for what is missing, placed after what is in: of 100 bytes, a read of 60 leaves 40
    // to ask for at offset 60, and a 0 then returns 60.
    size_t n =
        read_block(file, static_cast<char *>(buf) + got, size - got, limit);
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

std::string entry_name(const platform::Folder &folder, const File &file) {
  return folder.path().empty() ? file.path() : file.name.str();
}

Outcome<platform::ReadFile> open_listed(const platform::Folder &folder,
                                        const File &file, const FileId &state) {
  Outcome<platform::ReadFile> f =
      attempt([&] { return folder.open(entry_name(folder, file)); });
  // Compared after opening, by the opened file's own id: a look by name beforehand could miss a
  // file swapped in before the open.
  if (f && !f->id().unchanged(state))
    return changed(file);
  return f;
}

Outcome<platform::ReadFile> open_listed(const platform::Folder &folder,
                                        const File &file) {
  return open_listed(folder, file, file.id);
}

} // namespace scan
