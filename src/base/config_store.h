// The configuration document (configdata) and its file.
//
// One reader-writer lock guards the in-memory document: readers hold it shared
// for one lookup, writers exclusively for one change, and nobody holds it while
// waiting for anything else. save() copies the document under the shared lock
// and writes the copy; file writes are serialized by their own mutex, and each
// goes to a temporary file in the same folder that is flushed to disk and then
// renamed over the configuration, so the file is always either the old or the
// new document, whole.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.h"

namespace vemo {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a document as the file holds it: 4-space indentation, keys in
// document order, pure ASCII (\u escapes, surrogate pairs above U+FFFF), and
// values JSON cannot hold (NaN, infinities) written as their text.
std::string serialize_config(const Json& doc);

// Deepest nesting a configuration document may have: the document is logged
// and copied, and both recurse once per level.
inline constexpr std::size_t kMaxConfigDepth = 64;

// The document in `text`, the content of `file`. Throws ConfigError with a
// one-line message naming the file for every kind of bad content: not JSON
// (with line and column), a number beyond what a double holds, nesting deeper
// than kMaxConfigDepth, or anything but one object.
Json parse_config_text(const std::string& text, const std::filesystem::path& file);

class ConfigStore {
 public:
  explicit ConfigStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  // Reads and parses the file and makes it the document. Throws ConfigError
  // with a one-line message naming the file (and line and column for a parse
  // error).
  void load();
  // Writes the document to the file. Throws ConfigError on failure; the old
  // file is then left as it was.
  void save();
  // Called inside save() once the temporary file is whole and on disk, just
  // before it replaces the configuration. Tests use it to stop a save there.
  void set_before_replace(std::function<void()> hook) { before_replace_ = std::move(hook); }

  // Replaces the whole document (tests, and load()).
  void replace(Json doc);
  Json snapshot() const;

  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const Json&>(doc_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(doc_);
  }

  // Copy of a top-level value; null when absent.
  Json get(const std::string& key) const;
  // Copy of channels[channel_id][key]; null when the channel or key is absent.
  Json channel_value(const std::string& channel_id, const std::string& key) const;
  // Copy of channels[channel_id]; null when absent.
  Json channel_record(const std::string& channel_id) const;
  // The non-empty api_key, if any.
  std::optional<std::string> api_key() const;

 private:
  void write_file(const std::string& text);

  std::filesystem::path file_;
  mutable std::shared_mutex mutex_;  // guards doc_
  Json doc_ = Json::object();
  std::mutex file_mutex_;  // serializes writes of file_
  std::function<void()> before_replace_;
};

}  // namespace vemo
