/*
 * Keeps a read offset, start_, into the stored samples. take_piece copies whole pieces from it and
 * advances it, and the taken prefix is erased only by the next append, so taking several pieces in
 * a row shifts nothing.
 */
#include "sources/piece_buffer.h"

#include <algorithm>

namespace vemo {

void PieceBuffer::append(std::span<const std::int16_t> samples) {
  if (start_ > 0) {
    // Taken samples leave before new ones come: the storage stays about one
    // piece long instead of growing with the feed.
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

bool PieceBuffer::take_piece(std::vector<std::int16_t>& piece) {
  if (size() < piece_samples_) return false;
  const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(start_);
  piece.assign(first, first + static_cast<std::ptrdiff_t>(piece_samples_));
  start_ += piece_samples_;
  // Once everything is taken, resetting lets the next append skip its erase.
  if (start_ == samples_.size()) clear();
  return true;
}

bool PieceBuffer::take_padded_rest(std::vector<std::int16_t>& piece) {
  if (empty()) return false;
  // This assumes a 60 ms piece; with 480 samples a third is 160.
  const std::size_t third = piece_samples_ / 3;  // 20 ms
  std::size_t length = piece_samples_;
  // The first length that holds the rest wins. With 480 samples per piece, 100 samples pad to 160,
  // 200 to 320 and 400 to 480.
  for (std::size_t candidate : {third, 2 * third}) {
    if (size() <= candidate) {
      length = candidate;
      break;
    }
  }
  piece.assign(samples_.begin() + static_cast<std::ptrdiff_t>(start_), samples_.end());
  // max keeps every sample when more than a piece is held, so nothing is cut; only the shortfall
  // is filled with zeros.
  piece.resize(std::max(length, piece.size()), 0);
  clear();
  return true;
}

void PieceBuffer::clear() {
  samples_.clear();
  start_ = 0;
}

}  // namespace vemo
