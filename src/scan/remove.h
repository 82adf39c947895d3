// The removal's deletion pass: a copy goes only while it equals its kept file.
#pragma once

#include "scan/scan.h"
#include "scan/tuning.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scan {

// Whether `a` and `b`, opened as listed, hold the same `size` bytes now, and
// neither holds more.
bool same_content(platform::ReadFile &a, platform::ReadFile &b, uint64_t size);

// What the pass asks of its caller while it runs.
struct PassControl {
  // Called on the caller's thread every kServiceEvery while the pass runs on
  // threads of its own; false once the window is gone, after which no copy
  // starts. Without it the pass runs on the caller's thread too.
  std::function<bool()> service;
  // Told of each copy deleted, by its position in Result::copies, from the
  // thread that deleted it.
  std::function<void(size_t)> gone;
  // Told each line the pass has to say (a copy kept, skipped or put back),
  // without the program's name, from the thread that has it; without it the
  // line goes to standard error as "dedupe: <line>".
  std::function<void(const std::string &)> warn;
  // Folders a copy's content is written into when its own folder has no room
  // to take it back (a full disk), in this order.
  std::vector<std::string> elsewhere;
  // How long to wait before trying again when the content can be written
  // nowhere: it is held open meanwhile, never dropped.
  std::chrono::milliseconds retry_every{1000};
};

// Deletes every copy whose content is, at that moment, byte for byte that of
// the file kept for it, both the very files the listing saw in the state it
// saw; what fails that test is kept with a line to `control.warn`, as is a
// copy already gone. The positions in `result.copies` of the copies deleted
// go to `deleted` as they go, so that a caller knows them also when this
// throws: at the first copy that cannot be deleted, a read-only one
// included, and when the system runs out of descriptors or memory. Returns
// early, without an error, when `control.service` says the window is gone.
void delete_copies(const Result &result, std::vector<size_t> *deleted = nullptr,
                   const PassControl &control = {});

// For a process that must end now (its window closed and a reader stuck):
// waits until no deletion is between its move aside and its record, a
// moment at most unless a copy's content waits to be written back, and keeps
// every later one from starting. Never undone.
void stop_deletions();

} // namespace scan
