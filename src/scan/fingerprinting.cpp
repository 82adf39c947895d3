// Reading a listed file's fingerprint, alone or side by side with others.
#include "scan/fingerprinting.h"

#include "scan/digest.h"
#include "scan/read.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace scan {

Fingerprint fingerprint(const platform::Folder &folder, const File &file,
                        DiskTurn *turn, const std::atomic<bool> *cancel) {
  platform::ReadFile f = open_listed(folder, file);
  const StateLease lease;
  DigestState &state = *lease;
  Digest &digest = state.digest;
  digest.reset();
  unsigned char *block = state.buf.get();
  uint64_t left = file.id.size;
  // Never past the listed size: a file that grows as it is read (a link to a
  // device, a log being written) would otherwise keep us reading for ever.
  // The last request asks one byte more than is left, even when what is left
  // fills a whole read, which tells a longer file at once; a plain read that
  // comes back short of it is the end. One from the page cache alone may come
  // back short anywhere, so then a last plain read makes sure.
  size_t want = 0, n = 0;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw std::runtime_error("a fingerprint was cancelled");
    want = left <= kReadSize ? static_cast<size_t>(left) + 1 : kReadSize;
    n = read_block(f, block, want, turn);
    if (n > left)
      throw_changed(file); // longer than listed
    digest.add(block, n);
    left -= n;
    if (left == 0)
      break;
    if (n == 0)
      throw_changed(file); // shorter than listed
  }
  if (turn && n > 0 && f.read(block, 1) != 0)
    throw_changed(file);
  return digest.finish();
}

std::vector<Fingerprint>
fingerprints_together(const platform::Folder &folder,
                      const std::vector<File> &files,
                      const std::vector<size_t> &members, DiskTurn *turn,
                      const std::atomic<bool> *cancel) {
  const size_t m = members.size();
  std::vector<Fingerprint> out(m);
  std::vector<platform::ReadFile> in(m);
  std::vector<char> alive(m, 0);
  for (size_t i = 0; i < m; ++i) {
    try {
      in[i] = open_listed(folder, files[members[i]]);
      alive[i] = 1;
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
    }
  }
  std::vector<std::unique_ptr<unsigned char[]>> buf(m);
  for (auto &b : buf)
    b.reset(new unsigned char[kReadSize]);
  // Files that have been equal so far share a lane and its digest; when a
  // block tells some apart, they go on in a lane of their own, from a copy of
  // the digest as it stood before that block.
  std::vector<size_t> lane(m, 0);
  std::vector<std::unique_ptr<Digest>> lanes;
  lanes.emplace_back(new Digest);
  uint64_t left = files[members[0]].id.size;
  while (left > 0) {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw std::runtime_error("fingerprints cancelled");
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kReadSize, left));
    for (size_t i = 0; i < m; ++i) {
      if (!alive[i])
        continue;
      try {
        if (read_full(in[i], buf[i].get(), want, turn) != want)
          alive[i] = 0; // shorter than listed
      } catch (const std::exception &e) {
        if (out_of_resources(e))
          throw;
        alive[i] = 0;
      }
    }
    const size_t lanes_now = lanes.size();
    for (size_t l = 0; l < lanes_now; ++l) {
      size_t leader = m;
      for (size_t i = 0; i < m && leader == m; ++i)
        if (alive[i] && lane[i] == l)
          leader = i;
      if (leader == m)
        continue;
      std::vector<size_t> apart;
      for (size_t i = leader + 1; i < m; ++i)
        if (alive[i] && lane[i] == l &&
            std::memcmp(buf[i].get(), buf[leader].get(), want) != 0)
          apart.push_back(i);
      while (!apart.empty()) {
        const size_t first = apart.front();
        const size_t nl = lanes.size();
        lanes.emplace_back(new Digest);
        lanes[nl]->copy_from(*lanes[l]);
        lanes[nl]->add(buf[first].get(), want);
        std::vector<size_t> rest;
        for (size_t i : apart) {
          if (i == first ||
              std::memcmp(buf[i].get(), buf[first].get(), want) == 0)
            lane[i] = nl;
          else
            rest.push_back(i);
        }
        apart.swap(rest);
      }
      lanes[l]->add(buf[leader].get(), want);
    }
    left -= want;
  }
  // A file that goes on past its listed size has changed.
  for (size_t i = 0; i < m; ++i) {
    if (!alive[i])
      continue;
    unsigned char extra;
    try {
      if (in[i].read(&extra, 1) != 0)
        alive[i] = 0;
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      alive[i] = 0;
    }
  }
  std::vector<Fingerprint> digests(lanes.size());
  std::vector<char> used(lanes.size(), 0);
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      used[lane[i]] = 1;
  for (size_t l = 0; l < lanes.size(); ++l)
    if (used[l])
      digests[l] = lanes[l]->finish();
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      out[i] = digests[lane[i]];
  return out;
}

} // namespace scan
