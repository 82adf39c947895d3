// The per-run log file in ./log, named by the run's whole seconds.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace report {

// The whole log content: header word and date, then the paths, or
// "无重复文件" when there are none; CR LF between lines, none after the last.
// Throws std::runtime_error if a path cannot be written as UTF-8.
std::string log_text(const std::string &header, const std::string &date,
                     const std::vector<std::string> &paths);
// The same for the record of a removal that deleted only some of what its
// log named: the paths deleted, and nothing after the first line when none
// was.
std::string record_text(const std::string &header, const std::string &date,
                        const std::vector<std::string> &paths);

// Of the paths a removal's log named (`planned`), those at the positions
// `deleted` gives in whatever order they went: in the order of the plan.
std::vector<std::string> deleted_paths(const std::vector<std::string> &planned,
                                       std::vector<size_t> deleted);

// The name of the `n`th try at a log file for second `seconds`: the seconds
// alone first, then "-2", "-3" and so on.
std::string log_name(long long seconds, unsigned n);

// An open log file, from its creation to its closing.
class LogFile {
public:
  // Makes sure ./log exists, names the file by the current whole seconds and
  // creates it new. An entry already there (an earlier run's log of the same
  // second, or anything planted) is never opened: the next free name of that
  // second is taken instead.
  LogFile();
  LogFile(const LogFile &) = delete;
  LogFile &operator=(const LogFile &) = delete;
  ~LogFile();

  const std::string &date() const { return date_; } // FNN
  const std::string &relative_path() const { return path_; }
  std::string absolute_path() const;

  // Writes the whole content in one piece. A log is whole or absent: until
  // this has succeeded, the file is removed when the LogFile goes (a name
  // that cannot be written, a full disk).
  void write(const std::string &content);
  // Closes the file, reporting a failure to get it onto disk.
  void close();
  // Puts `content` in the log's place: written whole to a new file of its
  // own beside it, which is then renamed over the log, so that the name
  // holds the old content or the new one, never part of either, and never
  // leads anywhere else. Closes the log first.
  void replace(const std::string &content);

private:
  platform::WriteFile file_;
  std::string date_, path_;
  bool whole_ = false;
};

} // namespace report
