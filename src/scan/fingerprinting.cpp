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
                        DiskQueue *queue, const std::atomic<bool> *cancel) {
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
    n = read_block(f, block, want, queue);
    if (n > left)
      throw_changed(file); // longer than listed
    digest.add(block, n);
    left -= n;
    if (left == 0)
      break;
    if (n == 0)
      throw_changed(file); // shorter than listed
  }
  if (queue && n > 0 && f.read(block, 1) != 0)
    throw_changed(file);
  return digest.finish();
}

std::vector<Fingerprint>
fingerprints_side_by_side(const platform::Folder &folder,
                          const std::vector<File> &files,
                          const std::vector<size_t> &members, DiskQueue *queue,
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
  // Files that have been equal so far share a content and its digest; when
  // a block tells some apart, they go on as a content of their own, from a
  // copy of the digest as it stood before that block.
  std::vector<size_t> content_of(m, 0);
  std::vector<std::unique_ptr<Digest>> contents;
  contents.emplace_back(new Digest);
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
        if (read_full(in[i], buf[i].get(), want, queue) != want)
          alive[i] = 0; // shorter than listed
      } catch (const std::exception &e) {
        if (out_of_resources(e))
          throw;
        alive[i] = 0;
      }
    }
    const size_t contents_now = contents.size();
    for (size_t c = 0; c < contents_now; ++c) {
      size_t leader = m;
      for (size_t i = 0; i < m && leader == m; ++i)
        if (alive[i] && content_of[i] == c)
          leader = i;
      if (leader == m)
        continue;
      std::vector<size_t> apart;
      for (size_t i = leader + 1; i < m; ++i)
        if (alive[i] && content_of[i] == c &&
            std::memcmp(buf[i].get(), buf[leader].get(), want) != 0)
          apart.push_back(i);
      while (!apart.empty()) {
        const size_t first = apart.front();
        const size_t nc = contents.size();
        contents.emplace_back(new Digest);
        contents[nc]->copy_from(*contents[c]);
        contents[nc]->add(buf[first].get(), want);
        std::vector<size_t> rest;
        for (size_t i : apart) {
          if (i == first ||
              std::memcmp(buf[i].get(), buf[first].get(), want) == 0)
            content_of[i] = nc;
          else
            rest.push_back(i);
        }
        apart.swap(rest);
      }
      contents[c]->add(buf[leader].get(), want);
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
  std::vector<Fingerprint> digests(contents.size());
  std::vector<char> used(contents.size(), 0);
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      used[content_of[i]] = 1;
  for (size_t c = 0; c < contents.size(); ++c)
    if (used[c])
      digests[c] = contents[c]->finish();
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      out[i] = digests[content_of[i]];
  return out;
}

} // namespace scan
