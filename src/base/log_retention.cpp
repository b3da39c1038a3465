/*
 * Finds the program's own log files in a folder and deletes those whose last covered local day
 * lies more than a given number of days before today. One regex decides which names qualify. A
 * rotated name carries its day; for the others, the file's modification time becomes a local day
 * through MidnightFileSink::local_day. Both days are turned into day numbers since the epoch, so
 * their age is a plain subtraction.
 */
#include "base/log_retention.h"

#include <chrono>
#include <regex>
#include <system_error>

#include "base/midnight_file_sink.h"

namespace vemo::log {
namespace {

namespace fs = std::filesystem;

// "app<digits>.log" as logging::setup() names a start's file, optionally
// followed by MidnightFileSink's rotation suffix.
const std::regex& own_name() {
  // Group 2 is the rotation day without its dot, and group 3 the optional ".<n>" of a second
  // rotation on one day; an unrotated "app<digits>.log" leaves group 2 unmatched.
  static const std::regex re(R"(app[0-9]+\.log(\.([0-9]{4}-[0-9]{2}-[0-9]{2})(\.[0-9]+)?)?)");
  return re;
}

// Days since the epoch of a "YYYY-MM-DD" text.
std::optional<long> day_number(const std::string& day) {
  // The length check guarantees the substrings at offsets 5 and 8 exist; the regex has already
  // made every date character a digit.
  if (day.size() != 10) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{std::stoi(day.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(std::stoi(day.substr(5, 2)))},
                                  std::chrono::day{static_cast<unsigned>(std::stoi(day.substr(8, 2)))}};
  // ok() rejects an impossible day such as month 13 or the 31st of a 30-day month.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace

std::optional<std::string> log_file_last_day(const fs::path& file) {
  std::smatch m;
  const std::string name = file.filename().string();
  if (!std::regex_match(name, m, own_name())) return std::nullopt;
  // A rotated file is judged by the day in its name, not by when it was last touched.
  if (m[2].matched) return m[2].str();
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(written);
  return MidnightFileSink::local_day(
      std::chrono::duration<double>(sys.time_since_epoch()).count());
}

std::vector<fs::path> remove_expired_logs(const fs::path& dir, int days, double now,
                                          const fs::path& keep) {
  std::vector<fs::path> removed;
  if (days <= 0) return removed;
  auto today = day_number(MidnightFileSink::local_day(now));
  if (!today) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    std::error_code type_ec;
    // Only the file name is compared with `keep`, so the open file is kept whatever folder
    // spelling the caller used.
    if (!it->is_regular_file(type_ec) || file.filename() == keep.filename()) continue;
    auto last_day = log_file_last_day(file);
    if (!last_day) continue;
    auto last = day_number(*last_day);
    // With days 7 and today 100, a file whose last day is 93 is kept (100 - 93 = 7) and one whose
    // last day is 92 is removed (8 > 7).
    if (!last || *today - *last <= days) continue;
    std::error_code remove_ec;
    if (fs::remove(file, remove_ec)) removed.push_back(file);
  }
  return removed;
}

}  // namespace vemo::log
