// The per-run log file in ./log.
#include "report/logfile.h"

#include <algorithm>

#include "base/utf8.h"

#include <stdexcept>
#include <system_error>

namespace report {

// Builds the text in memory before any of it reaches a file, so a path that is not valid UTF-8
// throws and the caller gets no partial text.
std::string log_text(const std::string &header, const std::string &date,
                     const std::vector<std::string> &paths) {
  std::string text = header + date + "\r\n";
  if (paths.empty())
    return text + "无重复文件";
  // Grown by doubling, the text of 200,000 paths would take up to twice its
  // size, and the old and the new block at once while it moves.
  size_t size = text.size();
  // Two bytes per path for its CR LF. Paths of 3 and 5 bytes add 12, two more than needed, as no
  // break follows the last.
  for (const std::string &path : paths)
    size += path.size() + 2;
  text.reserve(size);
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!base::is_valid_utf8(paths[k]))
      throw std::runtime_error("cannot write '" +
                               base::sanitize_utf8(paths[k]) +
                               "' to the log: its name is not valid UTF-8");
    if (k)
      text += "\r\n";
    text += paths[k];
  }
  return text;
}

std::string record_text(const std::string &header, const std::string &date,
                        const std::vector<std::string> &paths) {
  // Handled here because log_text would add its line for an empty list, which after a removal
  // would say something else.
  if (paths.empty())
    return header + date;
  return log_text(header, date, paths);
}

// `deleted` is taken by value, so sorting leaves the caller's list alone. With a, b, c planned and
// positions 2, 0 deleted, the result is a, c. A position past the plan's end throws
// std::out_of_range, and one given twice yields its path twice.
std::vector<std::string> deleted_paths(const std::vector<std::string> &planned,
                                       std::vector<size_t> deleted) {
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> paths;
  paths.reserve(deleted.size());
  for (size_t i : deleted)
    paths.push_back(planned.at(i));
  return paths;
}

std::string log_name(long long seconds, unsigned n) {
  std::string name = std::to_string(seconds);
  return n < 2 ? name : name + "-" + std::to_string(n);
}

LogFile::LogFile() {
  const std::string folder = "./log";
  if (!platform::path_exists(folder)) {
    try {
      platform::create_folders(folder);
    } catch (const std::system_error &e) {
      throw std::system_error(e.code(), "cannot create the log folder '" +
                                            platform::absolute_path(folder) +
                                            "'");
    }
  }
  const long long seconds = platform::now_seconds();
  date_ = platform::local_date(platform::now_seconds());
  // Bounded, so that a folder full of planted names ends the run instead of
  // keeping it busy.
  for (unsigned n = 1; n <= 1000; ++n) {
    path_ = folder + "/" + log_name(seconds, n) + ".txt";
    try {
      // False moves on to the next name; an exception ends the search at once. path_ already holds
      // the name being tried, so the message can give it.
      if (file_.create_new(path_))
        return;
    } catch (const std::system_error &e) {
      throw std::system_error(e.code(), "cannot create the log file '" +
                                            absolute_path() + "'");
    }
  }
  throw std::runtime_error(
      "cannot create a log file in '" + platform::absolute_path(folder) +
      "': every name for second " + std::to_string(seconds) + " is taken");
}

LogFile::~LogFile() {
  if (whole_ || path_.empty())
    return;
  // Closing and removing are tried separately, so a failed close does not prevent the removal.
  // Neither exception may leave the destructor, which would end the program.
  try {
    file_.close();
  } catch (const std::exception &) {
  }
  try {
    platform::Folder().remove(path_);
  } catch (const std::exception &) {
  }
}

std::string LogFile::absolute_path() const {
  return platform::absolute_path(path_);
}

void LogFile::write(const std::string &content) {
  file_.write(content);
  // Reached only if the write did not throw; from here on the destructor keeps the file.
  whole_ = true;
}

void LogFile::close() { file_.close(); }

void LogFile::replace(const std::string &content) {
  file_.close();
  platform::WriteFile next;
  std::string next_path;
  // An empty next_path means that no name has been won yet, which both ends the loop and tells
  // failure afterwards.
  for (unsigned n = 1; n <= 1000 && next_path.empty(); ++n) {
    const std::string candidate = path_ + ".new" + std::to_string(n);
    if (next.create_new(candidate))
      next_path = candidate;
  }
  if (next_path.empty())
    throw std::runtime_error("cannot rewrite the log file '" + absolute_path() +
                             "': every name beside it is taken");
  try {
    next.write(content);
    // Closed before the rename, so that a failure to finish the new file leaves the old log in
    // place.
    next.close();
    platform::replace_file(next_path, path_);
  } catch (const std::exception &) {
    try {
      next.close();
    } catch (const std::exception &) {
    }
    try {
      platform::Folder().remove(next_path);
    } catch (const std::exception &) {
    }
    // The inner handlers have ended by now, so this passes on the first failure, not one from the
    // cleanup.
    throw;
  }
}

} // namespace report
