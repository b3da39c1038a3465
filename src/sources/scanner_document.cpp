/*
 * Gathers trimmed lines in text_ until one holds the end tag, then moves the text to complete_ for
 * take(). After an overflow, skipping_ throws lines away until one carries an XML declaration, and
 * collection restarts from that declaration.
 */
#include "sources/scanner_document.h"

namespace vemo {
namespace {

constexpr std::string_view kEnd = "</ScannerInfo>";
constexpr std::string_view kDeclarationStart = "<?xml";

}  // namespace

std::string_view trim_line(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

ScannerDocument::Result ScannerDocument::add_line(std::string_view line) {
  line = trim_line(line);
  // While skipping, a line with the end tag but no declaration closes the dropped document, so the
  // next line starts a new one.
  if (skipping_) {
    std::size_t decl = line.find(kDeclarationStart);
    if (decl == std::string_view::npos) {
      if (line.find(kEnd) != std::string_view::npos) skipping_ = false;
      return Result::kMore;
    }
    skipping_ = false;
    line = line.substr(decl);
  }
  // The 1 counts the joining blank, so the limit holds for the stored text.
  if (text_.size() + 1 + line.size() > limit_) return drop();
  if (!text_.empty() && !line.empty()) text_.push_back(' ');
  text_.append(line);
  if (line.find(kEnd) == std::string_view::npos) return Result::kMore;
  // The swap hands the document over and keeps text_'s storage for the next one.
  complete_.swap(text_);
  text_.clear();
  return Result::kComplete;
}

ScannerDocument::Result ScannerDocument::drop() {
  text_.clear();
  // Frees the memory of an oversized document.
  text_.shrink_to_fit();
  skipping_ = true;
  return Result::kDropped;
}

std::string ScannerDocument::take() {
  std::string out;
  out.swap(complete_);
  return out;
}

}  // namespace vemo
