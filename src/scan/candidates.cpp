// Which files can have a copy at all, told by size and a few cheap keys.
#include "scan/candidates.h"

#include "scan/digest.h"
#include "scan/fingerprint_files.h"
#include "scan/position_table.h"
#include "scan/read.h"
#include "scan/threads.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#include <immintrin.h>
#define WIDE_HASH 1
#define WIDE_TARGET __attribute__((target("avx2")))
#endif

namespace scan {

namespace {

#if WIDE_HASH
bool wide_hash() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// Eight 64-bit lanes over 64-byte stripes, each word multiplied by its own
// other half after a key that moves on with every stripe, so that where a
// word lies counts; folded through a multiply every 16 stripes. Twice the
// speed of the four lanes below on this machine (44 against 22 GB/s on one
// core). Not on Windows, whose compiler may spill 32-byte vectors to a stack
// it does not align.
WIDE_TARGET inline __m256i fold(__m256i a) {
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  a = _mm256_xor_si256(a, _mm256_srli_epi64(a, 47));
  return _mm256_add_epi64(
      _mm256_mul_epu32(a, prime),
      _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), prime), 32));
}

WIDE_TARGET inline __m256i stripe(__m256i acc, __m256i data, __m256i key) {
  const __m256i x = _mm256_xor_si256(data, key);
  return _mm256_add_epi64(
      acc, _mm256_add_epi64(_mm256_mul_epu32(x, _mm256_srli_epi64(x, 32)),
                            _mm256_shuffle_epi32(data, 0x4E)));
}

WIDE_TARGET void add_stripes(std::uint64_t acc[8], std::uint64_t key[8],
                             std::uint64_t &stripes, const unsigned char *p,
                             size_t count) {
  using V = __m256i;
  V a0 = _mm256_loadu_si256(reinterpret_cast<const V *>(acc));
  V a1 = _mm256_loadu_si256(reinterpret_cast<const V *>(acc + 4));
  V k0 = _mm256_loadu_si256(reinterpret_cast<const V *>(key));
  V k1 = _mm256_loadu_si256(reinterpret_cast<const V *>(key + 4));
  const V step = _mm256_set1_epi64x(0x9E3779B97F4A7C15);
  for (size_t i = 0; i < count; ++i, p += 64) {
    a0 = stripe(a0, _mm256_loadu_si256(reinterpret_cast<const V *>(p)), k0);
    a1 =
        stripe(a1, _mm256_loadu_si256(reinterpret_cast<const V *>(p + 32)), k1);
    k0 = _mm256_add_epi64(k0, step);
    k1 = _mm256_add_epi64(k1, step);
    if (++stripes % 16 == 0) {
      a0 = fold(a0);
      a1 = fold(a1);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<V *>(acc), a0);
  _mm256_storeu_si256(reinterpret_cast<V *>(acc + 4), a1);
  _mm256_storeu_si256(reinterpret_cast<V *>(key), k0);
  _mm256_storeu_si256(reinterpret_cast<V *>(key + 4), k1);
}
#endif

// Four independent lanes of multiply and rotate over 8-byte words, or on
// AVX2 eight lanes of 64-byte stripes first: several times faster than
// SHA-224, at the speed memory gives the bytes. Its only job is to keep
// files of different content apart, so that most of them need no digest at
// all; one process hashes every file the same way, and nothing else
// compares its values.
class ContentHash {
public:
  void add(const unsigned char *p, size_t n) {
    length_ += n;
#if WIDE_HASH
    if (n >= 64 && wide_hash()) {
      add_stripes(acc_, key_, stripes_, p, n / 64);
      p += n / 64 * 64;
      n %= 64;
    }
#endif
    // The lanes in locals: the bytes may alias the members, as far as the
    // compiler knows, which would store and load each lane at every word
    // (at -O2 the hash then ran at half the speed).
    std::uint64_t a = lane_[0], b = lane_[1], c = lane_[2], d = lane_[3];
    while (n >= 32) {
      mix(a, word(p));
      mix(b, word(p + 8));
      mix(c, word(p + 16));
      mix(d, word(p + 24));
      p += 32;
      n -= 32;
    }
    lane_[0] = a;
    lane_[1] = b;
    lane_[2] = c;
    lane_[3] = d;
    std::uint64_t tail = 0;
    for (size_t i = 0; i < n; ++i) {
      tail = tail << 8 | p[i];
      if (i % 8 == 7 || i + 1 == n) {
        mix(lane_[i / 8 % 4], tail ^ (i + 1));
        tail = 0;
      }
    }
  }
  size_t value() const {
    std::uint64_t h = length_ * kSpread;
    for (std::uint64_t l : lane_) {
      h ^= l;
      h = (h << 27 | h >> 37) * 0xC2B2AE3D27D4EB4Fu;
    }
#if WIDE_HASH
    for (std::uint64_t l : acc_) {
      h ^= l;
      h = (h << 27 | h >> 37) * 0xC2B2AE3D27D4EB4Fu;
    }
#endif
    return static_cast<size_t>(h ^ h >> 31);
  }

private:
  static std::uint64_t word(const unsigned char *p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static void mix(std::uint64_t &lane, std::uint64_t w) {
    lane = (lane ^ w) * 0x9FB21C651E98DF25u;
    lane = lane << 31 | lane >> 33;
  }
  std::uint64_t lane_[4] = {1, 2, 3, 4};
  std::uint64_t length_ = 0;
#if WIDE_HASH
  std::uint64_t acc_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint64_t key_[8] = {0x7A6B5C4D3E2F1A0B, 0x0123456789ABCDEF,
                           0x9B8A7F6E5D4C3B2A, 0x1F2E3D4C5B6A7988,
                           0x2468ACE013579BDF, 0x1234567887654321,
                           0x0F0F0F0FF0F0F0F0, 0x5555AAAA3333CCCC};
  std::uint64_t stripes_ = 0;
#endif
};

// The key of `want` bytes of `f` from `at` (0: where a new handle stands);
// none if they cannot all be read.
std::optional<size_t> key_of_block(platform::ReadFile &f, uint64_t at,
                                   size_t want,
                                   concurrency::ReadsAtOnce *limit) {
  unsigned char block[kBlockSize];
  // Keys of two equal files must cover the same bytes, however the reads of
  // each happen to be cut.
  const Outcome<size_t> got = attempt([&] {
    if (at > 0)
      f.seek(at);
    return read_full(f, block, want, limit);
  });
  if (!got || *got != want)
    return std::nullopt;
  // The content hash, not the library's string hash: 8 KiB per file of
  // every same-sized file, at several times the speed.
  ContentHash hash;
  hash.add(block, want);
  return hash.value();
}

} // namespace

std::optional<size_t> content_key(const platform::Folder &folder,
                                  const File &file,
                                  concurrency::ReadsAtOnce *limit) {
  Outcome<platform::ReadFile> f = open_listed(folder, file);
  if (!f)
    return std::nullopt;
  const StateLease lease;
  unsigned char *block = (*lease).buf.get();
  ContentHash hash;
  uint64_t left = file.id.size;
  // Reads of the same lengths for every file: lanes see the same words.
  while (left > 0) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kReadSize, left));
    const Outcome<size_t> got =
        attempt([&] { return read_full(*f, block, want, limit); });
    if (!got || *got != want)
      return std::nullopt; // unreadable, or shorter than listed
    hash.add(block, want);
    left -= want;
  }
  return hash.value();
}

EndKeys end_block_keys(const platform::Folder &folder, const File &file,
                       concurrency::ReadsAtOnce *limit, Ends which) {
  EndKeys keys;
  Outcome<platform::ReadFile> f = open_listed(folder, file);
  if (!f)
    return keys;
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(kBlockSize, file.id.size));
  if (which != Ends::last)
    keys.first = key_of_block(*f, 0, want, limit);
  if (which != Ends::first && file.id.size > 2 * kBlockSize &&
      (keys.first || which == Ends::last))
    keys.last = key_of_block(*f, file.id.size - kBlockSize, kBlockSize, limit);
  return keys;
}

namespace {

// Keeps to be read only the files among `which` whose key another file of the
// same size shares; a file whose key cannot be had stays to be read, so that
// its fingerprint decides (and fails), and its size goes into `unkeyed`.
void keep_shared_keys(const std::vector<File> &files,
                      const std::vector<size_t> &which,
                      const std::vector<std::optional<size_t>> &keys,
                      Candidates &c, std::unordered_set<uint64_t> &unkeyed) {
  std::map<std::pair<uint64_t, size_t>, size_t> same;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i])
      ++same[{files[which[i]].id.size, *keys[i]}];
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) {
      unkeyed.insert(files[which[i]].id.size);
      continue;
    }
    if (same[{files[which[i]].id.size, *keys[i]}] < 2)
      c.to_read[which[i]] = 0;
    else
      c.key[which[i]] = c.key[which[i]] * 1000003u ^ *keys[i];
  }
}

// Whether at least a quarter of a sample's `n` keys (`key_of(j)`, none for a
// file that could not be read) are shared within it.
template <class KeyOf> bool mostly_alike(size_t n, KeyOf key_of) {
  std::map<size_t, size_t> seen;
  for (size_t j = 0; j < n; ++j)
    if (const std::optional<size_t> key = key_of(j))
      ++seen[*key];
  size_t partnered = 0;
  for (const auto &[key, count] : seen)
    partnered += count > 1 ? count : 0;
  return 4 * partnered >= n;
}

// The first listed name of each file, by device and file number.
class FirstNames {
public:
  FirstNames(const std::vector<File> &files, size_t count)
      : files_(files), table_(count) {}
  // The position of the first name of `files[k]`'s file seen so far; k
  // itself when it is the first.
  std::uint32_t first_of(std::uint32_t k) {
    const FileId &id = files_[k].id;
    const std::uint64_t h = (id.file * kSpread) ^ id.device;
    std::uint32_t &first = table_.slot(h ^ (h >> 29), [&](std::uint32_t p) {
      return files_[p].id.same_file(id);
    });
    if (first == PositionTable::kEmpty)
      first = k;
    return first;
  }

private:
  const std::vector<File> &files_;
  PositionTable table_;
};

// The sizes of a listing numbered 0, 1, ... as first met.
struct SizeNumbers {
  std::vector<std::uint32_t> of;    // the number of each file's size
  std::vector<std::uint32_t> count; // files of each size
};

// In a flat table grown by doubling: 100,000 sizes of their own cost no
// node each, nor their freeing (at two cores, 13.6-14.8 ms in a map, 4.8-6.0
// ms here).
SizeNumbers number_sizes(const std::vector<File> &files) {
  SizeNumbers s;
  s.of.resize(files.size());
  std::vector<std::uint64_t> size_of_number;
  // The table's slot is its low bits: mixed down, as sizes are often
  // multiples of a block.
  const auto hash = [](std::uint64_t size) {
    const std::uint64_t h = size * kSpread;
    return h ^ (h >> 32);
  };
  PositionTable numbers(0);
  for (size_t k = 0; k < files.size(); ++k) {
    const std::uint64_t size = files[k].id.size;
    const auto holds = [&](std::uint32_t m) {
      return size_of_number[m] == size;
    };
    std::uint32_t *at = &numbers.slot(hash(size), holds);
    if (*at == PositionTable::kEmpty) {
      if (size_of_number.size() + 1 > numbers.room()) {
        numbers.grow([&](std::uint32_t m) { return hash(size_of_number[m]); });
        at = &numbers.slot(hash(size), holds);
      }
      *at = static_cast<std::uint32_t>(size_of_number.size());
      size_of_number.push_back(size);
      s.count.push_back(0);
    }
    ++s.count[*at];
    s.of[k] = *at;
  }
  return s;
}

} // namespace

Candidates choose_candidates(const platform::Folder &folder,
                             const std::vector<File> &files, unsigned threads,
                             concurrency::ReadsAtOnce *limit) {
  const size_t n = files.size();
  // Each file's size as a number of its own, so that what is counted by
  // size is looked up in a vector in every pass below, not in a map: a map
  // lookup a file a pass took a millisecond of 10,000 names.
  SizeNumbers sizes = number_sizes(files);
  std::vector<std::uint32_t> &size_of = sizes.of;
  std::vector<std::uint32_t> &same_size = sizes.count; // files of each size
  const auto sharing_size = [&](size_t k) { return same_size[size_of[k]]; };
  Candidates c;
  c.to_read.assign(n, 0);
  c.key.assign(n, 0);
  // Only a symbolic link or a file of several names can be another name of
  // a file, and only where its size is shared: the sizes where that may be,
  // and only they, go into the table of first names. A folder without such
  // names, most of them, needs no table at all.
  std::vector<char> aliased(same_size.size(), 0);
  bool any_aliased = false;
  for (size_t k = 0; k < n; ++k)
    if ((files[k].link || files[k].hard_linked) && sharing_size(k) >= 2) {
      aliased[size_of[k]] = 1;
      any_aliased = true;
    }
  if (any_aliased) {
    c.first.resize(n);
    size_t count = 0;
    for (size_t k = 0; k < n; ++k) {
      c.first[k] = static_cast<std::uint32_t>(k);
      count += aliased[size_of[k]];
    }
    FirstNames firsts(files, count);
    // Counted again by their first names only.
    for (size_t s = 0; s < same_size.size(); ++s)
      if (aliased[s])
        same_size[s] = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!aliased[size_of[k]])
        continue;
      c.first[k] = firsts.first_of(static_cast<std::uint32_t>(k));
      if (c.first[k] == k)
        ++same_size[size_of[k]];
    }
  }
  // A file of one read among a few of its size is read with them at once
  // and told apart by its bytes: its keys would cost a second opening, about
  // what reading the rest of it costs.
  const auto keyed = [&](size_t k) {
    const uint64_t size = files[k].id.size;
    return size > kBlockSize &&
           (size > kReadSize || sharing_size(k) > kWholeAtMost);
  };
  std::vector<size_t> beyond_one_block;
  for (size_t k = 0; k < n; ++k) {
    if (c.first_of(k) != k || sharing_size(k) < 2)
      continue;
    c.to_read[k] = 1;
    if (keyed(k))
      beyond_one_block.push_back(k);
  }
  sizes = {};
  // Same size and more than one block: the first block often tells them
  // apart without reading the rest; past two blocks, the last block tells
  // apart most of the rest (an edited document, a re-encoded tail).
  //
  // Where the first blocks of a size are mostly alike (a format's header, a
  // padded record), the last block is read in the same opening: a second
  // opening costs several times that read. A sample of each size says which
  // sizes these are: the first kSample files of it, their first blocks alone.
  std::unordered_map<uint64_t, std::vector<size_t>> sample_of_size;
  std::vector<char> in_sample(beyond_one_block.size(), 0);
  for (size_t i = 0; i < beyond_one_block.size(); ++i) {
    std::vector<size_t> &sample =
        sample_of_size[files[beyond_one_block[i]].id.size];
    if (sample.size() < kSample) {
      sample.push_back(i);
      in_sample[i] = 1;
    }
  }
  std::vector<EndKeys> ends(beyond_one_block.size());
  std::vector<size_t> in_samples;
  for (size_t i = 0; i < beyond_one_block.size(); ++i)
    if (in_sample[i])
      in_samples.push_back(i);
  parallel_for(in_samples.size(), threads, [&](size_t j) {
    const size_t i = in_samples[j];
    ends[i] =
        end_block_keys(folder, files[beyond_one_block[i]], limit, Ends::first);
  });
  std::unordered_set<uint64_t> alike_at_start;
  for (const auto &size_and_sample : sample_of_size) {
    // Named, not bound: a lambda may not capture a structured binding before
    // Clang 16.
    const std::vector<size_t> &sample = size_and_sample.second;
    if (mostly_alike(sample.size(),
                     [&](size_t j) { return ends[sample[j]].first; }))
      alike_at_start.insert(size_and_sample.first);
  }
  in_samples = {};
  parallel_for(ends.size(), threads, [&](size_t i) {
    if (in_sample[i])
      return;
    const File &f = files[beyond_one_block[i]];
    ends[i] = end_block_keys(folder, f, limit,
                             alike_at_start.count(f.id.size) ? Ends::both
                                                             : Ends::first);
  });
  std::vector<std::optional<size_t>> keys(ends.size());
  for (size_t i = 0; i < ends.size(); ++i)
    keys[i] = ends[i].first;
  std::unordered_set<uint64_t> unkeyed;
  keep_shared_keys(files, beyond_one_block, keys, c, unkeyed);
  std::vector<size_t> beyond_two_blocks, last_missing;
  keys.clear();
  for (size_t i = 0; i < beyond_one_block.size(); ++i) {
    const size_t k = beyond_one_block[i];
    if (c.to_read[k] && files[k].id.size > 2 * kBlockSize) {
      if (!ends[i].last)
        last_missing.push_back(keys.size());
      beyond_two_blocks.push_back(k);
      keys.push_back(ends[i].last);
    }
  }
  ends = {};
  parallel_for(last_missing.size(), threads, [&](size_t j) {
    const size_t i = last_missing[j];
    keys[i] =
        end_block_keys(folder, files[beyond_two_blocks[i]], limit, Ends::last)
            .last;
  });
  keep_shared_keys(files, beyond_two_blocks, keys, c, unkeyed);
  // Many files still agreeing in size and both blocks would be read side by
  // side a few at a time, each distinct content digested in full: files that
  // part in the middle (a counter, a date stamped inside) cost a digest each
  // though none has a partner. A fast hash of the whole content tells them
  // apart first. Where the group turns out to be copies of each other, that
  // would only read them twice: a sample of each group says which it is.
  std::map<std::pair<uint64_t, std::uint64_t>, std::vector<size_t>> groups;
  for (size_t k : beyond_two_blocks)
    if (c.to_read[k])
      groups[{files[k].id.size, c.key[k]}].push_back(k);
  std::vector<const std::vector<size_t> *> big;
  std::vector<size_t> sample;
  for (const auto &[what, members] : groups) {
    if (members.size() <= kWholeAtMost)
      continue; // read side by side as one, each file only until it parts
    big.push_back(&members);
    sample.insert(sample.end(), members.begin(),
                  members.begin() + std::min(kSample, members.size()));
  }
  std::vector<std::optional<size_t>> sampled(sample.size());
  parallel_for(sample.size(), threads, [&](size_t i) {
    sampled[i] = content_key(folder, files[sample[i]], limit);
  });
  std::vector<size_t> in_big_groups;
  std::vector<std::optional<size_t>> content;
  size_t at = 0;
  std::vector<size_t> rest;
  for (const std::vector<size_t> *members : big) {
    const size_t n_sampled = std::min(kSample, members->size());
    if (!mostly_alike(n_sampled, [&](size_t j) { return sampled[at + j]; })) {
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
    content[rest[i]] =
        content_key(folder, files[in_big_groups[rest[i]]], limit);
  });
  keys = std::move(content);
  keep_shared_keys(files, in_big_groups, keys, c, unkeyed);
  // A file whose key could not be had (it was changing, or a read failed
  // once) may still hold the content of a file of its size under another
  // key: there the size is one group again, so that it is compared with all.
  if (!unkeyed.empty())
    for (size_t k = 0; k < n; ++k)
      if (c.to_read[k] && unkeyed.count(files[k].id.size))
        c.key[k] = 0;
  return c;
}

} // namespace scan
