// The whole scan: listing, candidates, read plan, fingerprints read ahead,
// file list, copy search.
#include "scan/scan.h"

#include "scan/candidates.h"
#include "scan/digest.h"
#include "scan/file_list.h"
#include "scan/fingerprints_ahead.h"
#include "scan/listing.h"
#include "scan/plan.h"
#include "scan/threads.h"

#include "base/utf8.h"
#include "concurrency/reads_at_once.h"

namespace scan {

void Observer::warn(const std::string &line) { warn_on_stderr(line); }

void prepare() { prepare_digests(); }

Result run(const std::string &folder, Observer &observer, int out_fd,
           const FolderOpener &open) {
  Result r;
  const std::function<bool()> service = [&] { return observer.service(); };
  std::shared_ptr<const platform::Folder> dir;
  // Told on this thread, as every hook is, whether the listing worked or not.
  std::vector<std::string> recovered;
  const auto tell = [&] {
    for (const std::string &line : recovered)
      observer.warn(base::sanitize_utf8(line));
  };
  try {
    run_while_servicing(
        [&] {
          dir = open ? open(folder)
                     : std::make_shared<const platform::Folder>(folder);
          r.files = list_regular_files(*dir, folder, &recovered);
        },
        service);
  } catch (...) {
    tell();
    throw;
  }
  tell();
  r.folder = dir;
  const size_t n = r.files.size();
  observer.files_listed(n);
  const unsigned readers = platform::reader_threads();
  concurrency::ReadsAtOnce disk(readers);
  concurrency::ReadsAtOnce *limit =
      reads_at_once_for(dir->path(), r.files, disk);
  Candidates c;
  run_while_servicing(
      [&] { c = choose_candidates(*dir, r.files, readers, limit); }, service);
  const std::vector<char> &to_read = c.to_read;
  {
    FingerprintsAhead ahead(
        r.files,
        plan_reads(r.files, to_read, &c.key, {readers, platform::processors()}),
        limit, dir.get());
    for (size_t k = 0; k < n; ++k) {
      observer.file_started(r.files[k]);
      if (to_read[k])
        ahead.take(k, service);
      observer.file_finished(k, n);
    }
    r.fingerprints = ahead.release();
  }
  // Nine bytes a file that the file list and the copy search would carry.
  c.to_read = {};
  c.key = {};
  // The other names of a file read under its first name have its content.
  for (size_t k = 0; k < c.first.size(); ++k) {
    const size_t first = c.first[k];
    if (first == k)
      continue;
    const Fingerprint &fp = r.fingerprints[first];
    r.fingerprints[k] = fp.names_content() ? fp
                        : fp.empty()       ? Fingerprint()
                                           : Fingerprint::failed(k);
  }
  run_while_servicing([&] { write_file_list(r.files, out_fd); }, service);
  observer.list_written();
  run_while_servicing([&] { r.copies = find_copies(r.files, r.fingerprints); },
                      service);
  return r;
}

} // namespace scan
