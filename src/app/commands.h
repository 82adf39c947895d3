// The two button commands: 查重 (check) and 去重 (remove).
#pragma once

namespace app {

// Check: scan, log headed "look", completion box, log shown. Changes nothing.
void inspect();
// Removal: the same, headed "del", deleting the copies before the log closes.
void delfile();

// Readies the completion box once the window is first drawn, so that the
// first box of a run does not wait for its script and fonts.
void prepare_completion_box();

} // namespace app
