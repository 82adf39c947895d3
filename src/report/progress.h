// The progress display: two bars and one status label in the main window.
#pragma once

#include <cstddef>
#include <string>

namespace report {

// Resets the lower bar to stage 0 of 2 and the upper bar to 0 of `count`.
void progress_start(size_t count);

// Shows "loading.." over the path of the file being fingerprinted.
void progress_file(const std::string &path);

// Counts one more file on the upper bar, refreshes the window when `refresh`,
// then sets the status text to "run".
void progress_advance(bool refresh);

// Moves the lower bar to `stage` (1: files done, 2: log closed).
void progress_stage(int stage);

} // namespace report
