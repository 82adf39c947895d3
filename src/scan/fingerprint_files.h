// The executors of the read plan's units: a file alone, small files each
// whole and digested together, a group in turn or with helpers, groups in
// step.
#pragma once

#include "scan/file.h"
#include "scan/fingerprint.h"
#include "scan/read.h"
#include "scan/tuning.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

namespace concurrency {
class ReadsAtOnce;
}

namespace scan {

// SHA-224 of the whole content of a listed file, read from a handle that is
// the listed file in its listed state, up to its listed size: a file that
// turns out shorter or longer has changed. Says why it failed otherwise;
// throws Cancelled as soon as `cancel` is set, and what ends the run.
Outcome<Fingerprint> fingerprint(const platform::Folder &folder,
                                 const File &file,
                                 concurrency::ReadsAtOnce *limit = nullptr,
                                 const std::atomic<bool> *cancel = nullptr);

// The fingerprints of `members`, listed files no longer than kReadSize each
// and of any sizes, as fingerprint() gives them, each read whole and then
// all digested together, which digests several in the time of one. Nothing
// stands for a file that failed or changed.
std::vector<Fingerprint>
fingerprints_apart(const platform::Folder &folder,
                   const std::vector<File> &files,
                   const std::vector<size_t> &members,
                   concurrency::ReadsAtOnce *limit = nullptr,
                   const std::atomic<bool> *cancel = nullptr);

// Fingerprints of `members`, listed files of one size, read side by side:
// each distinct content is digested once and every file whose bytes equal it
// shares its digest, which is by definition the SHA-224 of its own content.
// Nothing stands for a file that failed or changed. Up to `helpers` more
// threads share the reading and comparing. Throws Cancelled as soon as
// `cancel` is set.
//
// Where `whole`, the members are every file that can share a content with
// any of them (all of their size and end blocks), so their bytes alone decide
// which fingerprints are equal: each content is given as
// Fingerprint::same_as() its first file, with no digest, and a file whose
// bytes part from all the others is read no further, its content being no
// one else's.
std::vector<Fingerprint>
fingerprints_side_by_side(const platform::Folder &folder,
                          const std::vector<File> &files,
                          const std::vector<size_t> &members,
                          concurrency::ReadsAtOnce *limit = nullptr,
                          const std::atomic<bool> *cancel = nullptr,
                          unsigned helpers = 0, bool whole = false);

// The fingerprints of several groups, each as fingerprints_side_by_side()
// gives them without helpers (`whole[g]` for group g; none where `whole` is
// empty), read on this thread in step so that their digests go on at once.
std::vector<std::vector<Fingerprint>>
fingerprints_in_step(const platform::Folder &folder,
                     const std::vector<File> &files,
                     const std::vector<std::vector<size_t>> &groups,
                     concurrency::ReadsAtOnce *limit = nullptr,
                     const std::atomic<bool> *cancel = nullptr,
                     const std::vector<char> &whole = {});

} // namespace scan
