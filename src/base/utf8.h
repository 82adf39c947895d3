// Checking and cleaning UTF-8 in file names, which are only bytes.
#pragma once

#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);
// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

} // namespace base
