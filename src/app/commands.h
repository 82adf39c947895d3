// The two button commands: 查重 (check) and 去重 (remove).
#pragma once

namespace app {

// Check: scan, log headed "look", completion box, log shown. Changes nothing.
void inspect();
// Removal: the same, headed "del", deleting the copies before the log closes.
void delfile();

} // namespace app
