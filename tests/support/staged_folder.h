// A folder for tests whose calls a test can act between: the wrapper the
// removal's tests derive from to place another program's edit, a crash or a
// refusal before or after any call the pass makes, the way the system and
// other programs would.
#pragma once

#include "platform/platform.h"
#include "scan/scan.h"
#include "support/files.h"

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// A folder whose entries are reached through our calls, with an action of
// the test's run at the moment it names.
class Staged : public platform::Folder {
public:
  using platform::Folder::Folder;

  // Right after `name` is opened for reading (on a reader thread).
  std::function<void(const std::string &name)> after_open;
  // Instead of opening `name`, when it returns true: the system refusing.
  std::function<bool(const std::string &name)> refuse_open;
  // When the deletion of `name` starts, after its verdict: the pass asks
  // first whether the copy is read-only.
  std::function<void(const std::string &name)> before_remove;
  // When the pass has made its last checks and asks for the deletion.
  std::function<void(const std::string &name)> at_remove;
  // Once `name` is beyond anybody's reach and about to be looked at.
  std::function<void(const std::string &name)> while_removing;
  // Once `name` is deleted, before the pass looks at anything again.
  std::function<void(const std::string &name)> after_removal;

  platform::ReadFile open(const std::string &name) const override {
    if (refuse_open && refuse_open(name))
      throw platform::OutOfResources(EMFILE, std::generic_category(),
                                     "cannot open '" + name + "'");
    platform::ReadFile f = platform::Folder::open(name);
    if (after_open)
      after_open(name);
    return f;
  }
  // The pass asks once for every copy before it starts, and again at each
  // copy's turn: only the turn is the deletion's start.
  bool read_only(const std::string &name) const override {
    bool turn = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      turn = ++read_only_asked_[name] > 1;
    }
    if (turn && before_remove)
      before_remove(name);
    return platform::Folder::read_only(name);
  }
  // Instead of writing a copy back into the folder (`where` empty) or into
  // the folder `where`, when it returns true: a full disk.
  std::function<bool(const std::string &where)> refuse_write_back;

  std::string restore(const std::string &name, platform::ReadFile &from,
                      std::vector<std::string> *unset) const override {
    if (refuse_write_back && refuse_write_back(""))
      throw std::system_error(ENOSPC, std::generic_category(),
                              "cannot put '" + name + "' back");
    return platform::Folder::restore(name, from, unset);
  }
  std::string
  restore_elsewhere(const std::string &where, const std::string &name,
                    platform::ReadFile &from,
                    std::vector<std::string> *unset) const override {
    if (refuse_write_back && refuse_write_back(where))
      throw std::system_error(ENOSPC, std::generic_category(),
                              "cannot put '" + name + "' into '" + where + "'");
    return platform::Folder::restore_elsewhere(where, name, from, unset);
  }

  platform::Removal
  remove_checked(const std::string &name,
                 const std::function<bool(const platform::Entry &)> &wanted,
                 std::string *put_back_as) const override {
    if (at_remove)
      at_remove(name);
    const platform::Removal r = platform::Folder::remove_checked(
        name,
        [&](const platform::Entry &e) {
          if (while_removing)
            while_removing(name);
          return wanted(e);
        },
        put_back_as);
    if (r == platform::Removal::removed && after_removal)
      after_removal(name);
    return r;
  }

private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, int> read_only_asked_;
};

// The whole scan of `dir`, through its calls, with the file list thrown away.
scan::Result scan_staged(const std::shared_ptr<Staged> &dir);

// Every content held by a regular file directly in `folder`.
std::multiset<std::string> contents(const std::string &folder);

// Two files of equal content made in `dir`: the name listed first (kept)
// and the other (the copy); the listing's order is the file system's.
struct Pair {
  std::string kept, copy;
};
Pair pair_in(const TempDir &dir, const std::string &content);

// File systems stamp times from a clock that moves in ticks of a few
// milliseconds: a change within the tick of the state it is compared with
// shows in no time stamp, which only a read can catch. Other programs' edits
// come later than that; so do the staged ones.
void past_a_clock_tick();

} // namespace testsupport
