// How the scan tells of what goes wrong.
#include "scan/failure.h"

namespace scan {

bool out_of_resources(const std::exception &e) {
  return dynamic_cast<const std::bad_alloc *>(&e) != nullptr ||
         dynamic_cast<const platform::OutOfResources *>(&e) != nullptr;
}

void warn_on_stderr(const std::string &line) {
  platform::write_stderr("dedupe: " + base::sanitize_utf8(line) + "\n");
}

} // namespace scan
