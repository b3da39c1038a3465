// Removal of the program's own old log files. Only files of its naming are
// candidates: the file of a start, "app<start seconds>.log", and its midnight
// rotations, "app<start seconds>.log.<YYYY-MM-DD>" (with ".<n>" when a day
// was rotated twice). Anything else in the folder is left alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vemo::log {

// The last local day a log file of the program's naming covers: the day in a
// rotated file's name, or the day the file was last written. Empty for every
// other name.
std::optional<std::string> log_file_last_day(const std::filesystem::path& file);

// Removes from `dir` the program's log files whose last day lies more than
// `days` days before the local day of `now` (seconds since the epoch); the
// file `keep` (the one being written) always stays. `days` <= 0 removes
// nothing. Failures are skipped silently: this runs inside the file sink,
// where nothing may be logged. Returns the files removed.
std::vector<std::filesystem::path> remove_expired_logs(const std::filesystem::path& dir, int days,
                                                       double now,
                                                       const std::filesystem::path& keep);

}  // namespace vemo::log
