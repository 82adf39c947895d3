// The per-run log file in ./log.
#include "report/logfile.h"

#include "report/utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace report {

std::string log_text(const std::string &header, const std::string &date,
                     const std::vector<std::string> &paths) {
  std::string text = header + date + "\r\n";
  if (paths.empty())
    return text + "无重复文件";
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!is_valid_utf8(paths[k]))
      throw std::runtime_error("cannot write '" + sanitize_utf8(paths[k]) +
                               "' to the log: its name is not valid UTF-8");
    if (k)
      text += "\r\n";
    text += paths[k];
  }
  return text;
}

std::string local_date(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm))
    throw std::runtime_error("cannot convert the clock to the local date");
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

LogFile::LogFile() {
  const std::string folder = "./log";
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      throw std::system_error(
          ec, "cannot create the log folder '" +
                  std::filesystem::absolute(folder).string() + "'");
  }
  name_ = std::to_string(static_cast<long long>(std::time(nullptr)));
  date_ = local_date(std::time(nullptr));
  path_ = folder + "/" + name_ + ".txt";
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot create the log file '" + absolute_path() +
                                "'");
}

LogFile::~LogFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::string LogFile::absolute_path() const {
  return std::filesystem::absolute(path_).lexically_normal().string();
}

void LogFile::write(const std::string &content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(),
                              "cannot write the log file '" + absolute_path() +
                                  "'");
    }
    done += static_cast<size_t>(n);
  }
}

void LogFile::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot close the log file '" + absolute_path() +
                                "'");
}

} // namespace report
