// Duplicate search and the scan that leads to it.
#include "scan/scan.h"

#include "scan/ahead.h"

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace scan {

namespace {

// The first file of each fingerprint, in one flat table of positions: a
// million files need a few megabytes here, not a node per file.
class KeptTable {
public:
  explicit KeptTable(const std::vector<Fingerprint> &fingerprints)
      : fps_(fingerprints) {
    size_t size = 16;
    while (size < 2 * fingerprints.size())
      size *= 2;
    slots_.assign(size, kEmpty);
  }
  // The slot of digest `fp`: either the kept file's position or kEmpty.
  size_t &slot(const Fingerprint &fp) {
    const size_t mask = slots_.size() - 1;
    // A digest's bytes are as good a hash as any.
    std::uint64_t h;
    std::memcpy(&h, fp.bytes(), sizeof h);
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask)
      if (slots_[i] == kEmpty || fps_[slots_[i]] == fp)
        return slots_[i];
  }
  static constexpr size_t kEmpty = static_cast<size_t>(-1);

private:
  const std::vector<Fingerprint> &fps_;
  std::vector<size_t> slots_;
};

} // namespace

std::vector<Copy> find_copies(const std::vector<File> &files,
                              const std::vector<Fingerprint> &fingerprints) {
  // The file kept for each fingerprint: the first in listing order, unless it
  // is a link and a later member is not. A link kept would leave the content
  // only where the link leads, maybe outside the folder. Placeholders are
  // unique by position, so they never share a group.
  KeptTable kept(fingerprints);
  std::vector<Copy> copies;
  bool kept_changed = false;
  for (size_t k = 0; k < fingerprints.size(); ++k) {
    if (!fingerprints[k].is_digest())
      continue;
    size_t &first = kept.slot(fingerprints[k]);
    if (first == KeptTable::kEmpty) {
      first = k;
    } else if (files[first].link && !files[k].link) {
      first = k;
      kept_changed = true;
    } else {
      copies.push_back({k, first});
    }
  }
  // Without links this was all; with them, the groups whose kept file moved
  // are worked out again from the final choice.
  if (kept_changed) {
    copies.clear();
    for (size_t k = 0; k < fingerprints.size(); ++k)
      if (fingerprints[k].is_digest()) {
        const size_t first = kept.slot(fingerprints[k]);
        if (k != first)
          copies.push_back({k, first});
      }
  }
  std::erase_if(copies, [&](const Copy &c) {
    return files[c.index].id.same_file(files[c.kept].id);
  });
  return copies;
}

void write_file_list(const std::vector<File> &files, int fd) {
  // A run pressed during another writes its list while the other's writer
  // thread may be halfway through: one list at a time, each whole.
  static std::mutex one_list_at_a_time;
  const std::lock_guard<std::mutex> lock(one_list_at_a_time);
  // In pieces: a million paths would otherwise be one more copy of them all.
  constexpr size_t kPiece = 1 << 20;
  std::string text;
  for (size_t k = 0; k < files.size(); ++k) {
    if (k)
      text += '\n';
    text += files[k].path();
    if (text.size() >= kPiece) {
      platform::write_all(fd, text);
      text.clear();
    }
  }
  text += '\n';
  platform::write_all(fd, text);
}

namespace {

// Keeps wanted only the files among `which` whose key another file of the
// same size shares; a file whose key cannot be had stays wanted, so that its
// fingerprint decides (and fails).
void keep_shared_keys(const std::vector<File> &files,
                      const std::vector<size_t> &which,
                      const std::vector<std::optional<size_t>> &keys,
                      Candidates &c) {
  std::map<std::pair<uint64_t, size_t>, size_t> same;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i])
      ++same[{files[which[i]].id.size, *keys[i]}];
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i])
      continue;
    if (same[{files[which[i]].id.size, *keys[i]}] < 2)
      c.wanted[which[i]] = 0;
    else
      c.key[which[i]] = c.key[which[i]] * 1000003u ^ *keys[i];
  }
}

} // namespace

namespace {

// Files of a group hashed to tell whether it holds mostly copies.
constexpr size_t kSample = 16;

// The first listed name of each file, by device and file number, in one
// flat table of positions.
class FirstNames {
public:
  FirstNames(const std::vector<File> &files, size_t count) : files_(files) {
    size_t size = 16;
    while (size < 2 * count)
      size *= 2;
    slots_.assign(size, kEmpty);
  }
  // The position of the first name of `files[k]`'s file seen so far; k
  // itself when it is the first.
  std::uint32_t first_of(std::uint32_t k) {
    const FileId &id = files_[k].id;
    const size_t mask = slots_.size() - 1;
    std::uint64_t h = (id.file * 0x9E3779B97F4A7C15u) ^ id.device;
    for (size_t i = static_cast<size_t>(h ^ (h >> 29)) & mask;;
         i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        slots_[i] = k;
        return k;
      }
      if (files_[slots_[i]].id.same_file(id))
        return slots_[i];
    }
  }

private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  const std::vector<File> &files_;
  std::vector<std::uint32_t> slots_;
};

} // namespace

Candidates choose_candidates(const platform::Folder &folder,
                             const std::vector<File> &files, unsigned threads,
                             DiskTurn *turn) {
  const size_t n = files.size();
  std::unordered_map<uint64_t, size_t> same_size;
  for (const File &f : files)
    ++same_size[f.id.size];
  Candidates c;
  c.wanted.assign(n, 0);
  c.key.assign(n, 0);
  // Only a symbolic link or a file of several names can be another name of
  // a file, and only where its size is shared: the sizes where that may be,
  // and only they, go into the table of first names. A folder without such
  // names, most of them, needs no table at all.
  std::unordered_map<uint64_t, char> aliased;
  for (const File &f : files)
    if ((f.link || f.several) && same_size[f.id.size] >= 2)
      aliased[f.id.size] = 1;
  if (!aliased.empty()) {
    c.first.resize(n);
    size_t count = 0;
    for (size_t k = 0; k < n; ++k) {
      c.first[k] = static_cast<std::uint32_t>(k);
      count += aliased.count(files[k].id.size);
    }
    FirstNames firsts(files, count);
    std::unordered_map<uint64_t, size_t> files_of_size;
    for (size_t k = 0; k < n; ++k) {
      if (!aliased.count(files[k].id.size))
        continue;
      c.first[k] = firsts.first_of(static_cast<std::uint32_t>(k));
      if (c.first[k] == k)
        ++files_of_size[files[k].id.size];
    }
    for (const auto &[size, files_now] : files_of_size)
      same_size[size] = files_now;
  }
  std::vector<size_t> beyond_one_block;
  for (size_t k = 0; k < n; ++k) {
    if (c.first_of(k) != k || same_size[files[k].id.size] < 2)
      continue;
    c.wanted[k] = 1;
    if (files[k].id.size > kBlockSize)
      beyond_one_block.push_back(k);
  }
  // Same size and more than one block: the first block often tells them
  // apart without reading the rest; past two blocks, the last block tells
  // apart most of the rest (an edited document, a re-encoded tail).
  std::vector<std::optional<size_t>> keys(beyond_one_block.size());
  parallel_for(keys.size(), threads, [&](size_t i) {
    keys[i] = first_block_key(folder, files[beyond_one_block[i]], turn);
  });
  keep_shared_keys(files, beyond_one_block, keys, c);
  std::vector<size_t> beyond_two_blocks;
  for (size_t k : beyond_one_block)
    if (c.wanted[k] && files[k].id.size > 2 * kBlockSize)
      beyond_two_blocks.push_back(k);
  keys.assign(beyond_two_blocks.size(), std::nullopt);
  parallel_for(keys.size(), threads, [&](size_t i) {
    keys[i] = last_block_key(folder, files[beyond_two_blocks[i]], turn);
  });
  keep_shared_keys(files, beyond_two_blocks, keys, c);
  // Many files still agreeing in size and both blocks would be read side by
  // side a few at a time, each distinct content digested in full: files that
  // part in the middle (a counter, a date stamped inside) cost a digest each
  // though none has a partner. A fast hash of the whole content tells them
  // apart first. Where the group turns out to be copies of each other, that
  // would only read them twice: a sample of each group says which it is.
  std::map<std::pair<uint64_t, std::uint64_t>, std::vector<size_t>> groups;
  for (size_t k : beyond_two_blocks)
    if (c.wanted[k])
      groups[{files[k].id.size, c.key[k]}].push_back(k);
  std::vector<const std::vector<size_t> *> big;
  std::vector<size_t> sample;
  for (const auto &[what, members] : groups) {
    if (members.size() <= kTogetherAtMost)
      continue; // read side by side at once anyway
    big.push_back(&members);
    sample.insert(sample.end(), members.begin(),
                  members.begin() + std::min(kSample, members.size()));
  }
  std::vector<std::optional<size_t>> sampled(sample.size());
  parallel_for(sample.size(), threads, [&](size_t i) {
    sampled[i] = content_key(folder, files[sample[i]], turn);
  });
  std::vector<size_t> in_big_groups;
  std::vector<std::optional<size_t>> content;
  size_t at = 0;
  std::vector<size_t> rest;
  for (const std::vector<size_t> *members : big) {
    const size_t n_sampled = std::min(kSample, members->size());
    std::map<size_t, size_t> seen;
    for (size_t i = at; i < at + n_sampled; ++i)
      if (sampled[i])
        ++seen[*sampled[i]];
    size_t partnered = 0;
    for (const auto &[key, count] : seen)
      partnered += count > 1 ? count : 0;
    if (4 * partnered < n_sampled) {
      for (size_t i = 0; i < members->size(); ++i) {
        in_big_groups.push_back((*members)[i]);
        content.push_back(i < n_sampled ? sampled[at + i] : std::nullopt);
        if (i >= n_sampled)
          rest.push_back(in_big_groups.size() - 1);
      }
    }
    at += n_sampled;
  }
  parallel_for(rest.size(), threads, [&](size_t i) {
    content[rest[i]] = content_key(folder, files[in_big_groups[rest[i]]], turn);
  });
  keys = std::move(content);
  keep_shared_keys(files, in_big_groups, keys, c);
  return c;
}

std::vector<char> worth_fingerprinting(const platform::Folder &folder,
                                       const std::vector<File> &files,
                                       unsigned threads, DiskTurn *turn) {
  return choose_candidates(folder, files, threads, turn).wanted;
}

std::vector<char> worth_fingerprinting(const std::vector<File> &files,
                                       unsigned threads, DiskTurn *turn) {
  return worth_fingerprinting(platform::Folder(), files, threads, turn);
}

Result run(const std::string &folder, Observer &observer, int out_fd,
           const FolderOpener &open) {
  Result r;
  const std::function<bool()> waiting = [&] { return observer.waiting(); };
  std::shared_ptr<const platform::Folder> dir;
  while_waiting(
      [&] {
        dir = open ? open(folder)
                   : std::make_shared<const platform::Folder>(folder);
        r.files = list_regular_files(*dir, folder);
      },
      waiting);
  r.folder = dir;
  const size_t n = r.files.size();
  observer.files_listed(n);
  const unsigned readers = platform::reader_threads();
  DiskTurn disk(readers);
  DiskTurn *turn = disk_turn_for(r.files, disk);
  Candidates c;
  while_waiting([&] { c = choose_candidates(*dir, r.files, readers, turn); },
                waiting);
  const std::vector<char> &wanted = c.wanted;
  {
    FingerprintsAhead ahead(r.files, wanted, readers, turn, dir.get(), &c.key);
    for (size_t k = 0; k < n; ++k) {
      observer.file_started(r.files[k]);
      if (wanted[k])
        ahead.take(k, waiting);
      observer.file_finished(k, n);
    }
    r.fingerprints = ahead.release();
  }
  // The other names of a file read under its first name have its content.
  for (size_t k = 0; k < c.first.size(); ++k) {
    const size_t first = c.first[k];
    if (first == k)
      continue;
    const Fingerprint &fp = r.fingerprints[first];
    r.fingerprints[k] = fp.is_digest() ? fp
                        : fp.empty()   ? Fingerprint()
                                       : Fingerprint::failed(k);
  }
  while_waiting([&] { write_file_list(r.files, out_fd); }, waiting);
  observer.list_written();
  while_waiting([&] { r.copies = find_copies(r.files, r.fingerprints); },
                waiting);
  return r;
}

} // namespace scan
