/*
 * A file sink that appends each formatted record to one path and flushes it at once. When the
 * clock's local day differs from the day the open file covers, it renames the file to carry that
 * day and reopens the path. The day check runs in sink_it_, under base_sink's mutex, so the
 * rotation and the after-rotation step run while no other record is being written to this sink.
 */
#include "base/midnight_file_sink.h"

#include <ctime>
#include <stdexcept>

namespace vemo::log {

MidnightFileSink::MidnightFileSink(std::filesystem::path path, const Clock& clock,
                                   std::function<void()> after_rotation)
    : path_(std::move(path)), clock_(clock), after_rotation_(std::move(after_rotation)) {
  // The day is taken before the file opens, so the first record of the same day does not rotate.
  day_ = local_day(clock_.now());
  open_file();
}

MidnightFileSink::~MidnightFileSink() {
  if (file_) std::fclose(file_);
}

std::string MidnightFileSink::local_day(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  // localtime_r converts into this call's own tm instead of a shared buffer, so sinks on different
  // threads do not clash.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void MidnightFileSink::open_file() {
  // Append mode keeps whatever a file of this name already holds.
  file_ = std::fopen(path_.c_str(), "ab");
  if (!file_) throw std::runtime_error("cannot open log file " + path_.string());
}

void MidnightFileSink::rotate() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  auto target = path_;
  target += "." + day_;
  // Never overwrite an earlier rotation (a clock set back, say).
  for (int n = 1; std::filesystem::exists(target); ++n) {
    target = path_;
    target += "." + day_ + "." + std::to_string(n);
  }
  std::error_code ec;
  // A failed rename is ignored: open_file() then reopens the same file, and records keep being
  // appended to it.
  std::filesystem::rename(path_, target, ec);
  open_file();
}

void MidnightFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string today = local_day(clock_.now());
  if (today != day_) {
    rotate();
    // day_ changes only after rotate(), which names the old file after the day it covered.
    day_ = today;
    if (after_rotation_) after_rotation_();
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::fwrite(formatted.data(), 1, formatted.size(), file_);
  std::fflush(file_);
}

void MidnightFileSink::flush_() {
  if (file_) std::fflush(file_);
}

}  // namespace vemo::log
