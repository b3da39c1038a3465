/*
 * Reads, holds and writes the configuration document. load reads the whole file, and
 * parse_config_text checks nesting depth before parsing and turns every parser failure into one
 * ConfigError. replace then installs the result under the exclusive lock. save serializes a
 * snapshot under file_mutex_, and write_file writes it to a uniquely named temporary file in the
 * same folder, syncs it and renames it over the file. The lookup helpers each take the shared lock
 * once and return copies, null when anything on the path is missing.
 */
#include "base/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/json_depth.h"

namespace vemo {
namespace {

// Replaces values that JSON cannot hold by their text.
void replace_unrepresentable(Json& v) {
  // Only floats can be NaN or infinite; integers are left alone, and arrays and objects are walked
  // recursively.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // dump would otherwise write non-finite numbers as null, losing them.
    if (std::isnan(d)) v = "nan";
    else if (std::isinf(d)) v = d > 0 ? "inf" : "-inf";
  } else if (v.is_structured()) {
    for (auto& child : v) replace_unrepresentable(child);
  }
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string serialize_config(const Json& doc) {
  // Work on a copy so the stored document keeps its real numbers; only the written text carries
  // the strings.
  Json copy = doc;
  replace_unrepresentable(copy);
  // Indent 4 with ASCII escaping; the replace handler keeps a string with invalid UTF-8 from
  // making the save throw.
  return copy.dump(4, ' ', true, Json::error_handler_t::replace);
}

Json parse_config_text(const std::string& text, const std::filesystem::path& file) {
  const std::string name = file.string();
  // Depth is checked on the raw text, before the recursive parser ever sees it.
  if (!json_depth_within(text, kMaxConfigDepth)) {
    throw ConfigError("Configuration file " + name + " is nested deeper than " +
                      std::to_string(kMaxConfigDepth) + " levels");
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // Work out line and column from the byte offset of the error.
    std::size_t offset = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw ConfigError("Configuration file " + name + " is not valid JSON (line " +
                      std::to_string(line) + ", column " + std::to_string(column) + ")");
  } catch (const Json::out_of_range&) {
    // parse_error and out_of_range derive from Json::exception, so they must be caught before the
    // general handler.
    throw ConfigError("Configuration file " + name + " holds a number too large to read");
  } catch (const Json::exception& e) {
    throw ConfigError("Configuration file " + name + " cannot be read: " + e.what());
  }
  // Arrays, strings and bare values are valid JSON but are rejected here.
  if (!doc.is_object()) {
    throw ConfigError("Configuration file " + name + " must hold one JSON object");
  }
  return doc;
}

void ConfigStore::load() {
  std::error_code ec;
  // ec absorbs any error from the check, so a missing file falls through to the open below and is
  // reported there.
  if (std::filesystem::is_directory(file_, ec)) {
    throw ConfigError("Cannot read configuration file " + file_.string() + ": is a directory");
  }
  // errno is cleared so a stale value is not reported; if the failed open sets none, "cannot open"
  // is used.
  errno = 0;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::string why = err == ENOENT ? "no such file"
                      : err != 0    ? std::strerror(err)
                                    : "cannot open";
    throw ConfigError("Cannot read configuration file " + file_.string() + ": " + why);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  replace(parse_config_text(ss.str(), file_));
}

void ConfigStore::save() {
  // file_mutex_ serializes whole saves so two writes cannot interleave; the document lock is only
  // held inside snapshot().
  std::lock_guard file_lock(file_mutex_);
  std::string text = serialize_config(snapshot());
  write_file(text);
}

void ConfigStore::write_file(const std::string& text) {
  auto dir = file_.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  // A random suffix keeps concurrent or leftover temporary files apart, and O_EXCL makes open fail
  // rather than reuse an existing name. Staying in the same folder keeps the later rename on one
  // filesystem.
  auto tmp = dir / ("." + file_.filename().string() + ".tmp" + std::to_string(rd()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw ConfigError("Cannot write configuration file " + file_.string() + ": " + errno_text());
  }
  // fail closes and removes the temporary file, so a failed save leaves the configuration as it
  // was and no temporary behind.
  auto fail = [&](const std::string& what) {
    std::string msg = "Cannot write configuration file " + file_.string() + ": " + what;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw ConfigError(msg);
  };
  // Keep the permissions of the file being replaced.
  struct stat st {};
  // When the configuration does not exist yet, the temporary keeps 0644 less the umask.
  if (::stat(file_.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from where it stopped.
      if (errno == EINTR) continue;
      fail(errno_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Sync before the rename so the new contents are on disk before the name points at them.
  if (::fsync(fd) != 0) fail(errno_text());
  // The descriptor is released even when close fails, so this path only unlinks rather than
  // calling fail, which would close again.
  if (::close(fd) != 0) {
    std::string msg = errno_text();
    ::unlink(tmp.c_str());
    throw ConfigError("Cannot write configuration file " + file_.string() + ": " + msg);
  }
  if (before_replace_) before_replace_();
  // rename replaces the target in one step; readers see the old file or the new one, never a
  // partial one.
  if (::rename(tmp.c_str(), file_.c_str()) != 0) {
    std::string msg = errno_text();
    ::unlink(tmp.c_str());
    throw ConfigError("Cannot write configuration file " + file_.string() + ": " + msg);
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored because the new
  // file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void ConfigStore::replace(Json doc) {
  std::unique_lock lock(mutex_);
  doc_ = std::move(doc);
}

Json ConfigStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return doc_;
}

Json ConfigStore::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = doc_.find(key);
  // Json() is null, so an absent key and an explicit null look the same to callers.
  return it == doc_.end() ? Json() : *it;
}

Json ConfigStore::channel_record(const std::string& channel_id) const {
  std::shared_lock lock(mutex_);
  auto chans = doc_.find("channels");
  // A channels value that is not a map is treated like having no channels.
  if (chans == doc_.end() || !chans->is_object()) return Json();
  auto it = chans->find(channel_id);
  return it == chans->end() ? Json() : *it;
}

Json ConfigStore::channel_value(const std::string& channel_id, const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto chans = doc_.find("channels");
  if (chans == doc_.end() || !chans->is_object()) return Json();
  auto it = chans->find(channel_id);
  if (it == chans->end() || !it->is_object()) return Json();
  auto v = it->find(key);
  return v == it->end() ? Json() : *v;
}

std::optional<std::string> ConfigStore::api_key() const {
  Json key = get("api_key");
  // An empty string counts as no key.
  if (key.is_string() && !key.get_ref<const std::string&>().empty()) return key.get<std::string>();
  return std::nullopt;
}

}  // namespace vemo
