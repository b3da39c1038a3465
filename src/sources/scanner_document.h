// Collects the lines a scanner sends into status documents: the lines after
// the previous document up to the first line holding "</ScannerInfo>", each
// trimmed and joined by one blank (so attributes on two lines stay apart). A
// document that grows past the limit is dropped whole, and lines are skipped
// until the next document begins. One owner; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo {

// The line without leading and trailing white space.
std::string_view trim_line(std::string_view line);

class ScannerDocument {
 public:
  static constexpr std::size_t kDefaultLimit = 64 * 1024;

  enum class Result {
    kMore,      // the document goes on
    kComplete,  // take() gives the document
    kDropped,   // the document passed the limit and was thrown away
  };

  explicit ScannerDocument(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  Result add_line(std::string_view line);
  // Drops what has been collected and skips lines until a document begins.
  Result drop();
  std::string take();
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::string text_;
  std::string complete_;
  bool skipping_ = false;
};

}  // namespace vemo
