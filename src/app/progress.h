// The progress display: two bars and one status label in the main window.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace app {

// Readies at start-up what the first refresh would otherwise pay for: the
// letters of a path in the window's font. Throws what Tk throws.
void prepare_progress();

// Resets the lower bar to stage 0 of 2 and the upper bar to 0 of `count`.
void progress_start(size_t count);

// Shows "loading.." over the path of the file being fingerprinted.
void progress_file(const std::string &path);

// Counts `files` more files on the upper bar and refreshes the window when
// `refresh`.
enum class Refresh { now, later };
void progress_advance(size_t files, Refresh refresh);

// Sets the status text to "run" once the last file is done. Each file's own
// "run" would be covered by the next file's text before any redraw, so only
// the last one is ever set; the window can then be serviced between
// refreshes without showing a "run" too early.
void progress_done();

// Whether the window is due for a refresh after the file at `position` of
// `count`, `since` the previous refresh: always after the first and the last
// file, otherwise once 15 ms have passed.
bool refresh_due(size_t position, size_t count,
                 std::chrono::steady_clock::duration since);

// Moves the lower bar to `stage` (1: files done, 2: log closed).
void progress_stage(int stage);

// Shows why a run failed in place of the status it would otherwise leave:
// the bars alone may look like a success. The next run to get past its
// listing gives back the status the failure covered. Nothing is shown once
// the main window is gone.
void progress_failed(const std::string &reason);

} // namespace app
