#include "sources/piece_buffer.h"

#include <algorithm>

namespace vemo {

void PieceBuffer::append(std::span<const std::int16_t> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::optional<std::vector<std::int16_t>> PieceBuffer::take_piece() {
  if (samples_.size() < piece_samples_) return std::nullopt;
  std::vector<std::int16_t> piece(samples_.begin(), samples_.begin() + piece_samples_);
  samples_.erase(samples_.begin(), samples_.begin() + piece_samples_);
  return piece;
}

std::optional<std::vector<std::int16_t>> PieceBuffer::take_padded_rest() {
  if (samples_.empty()) return std::nullopt;
  const std::size_t third = piece_samples_ / 3;  // 20 ms
  std::size_t length = piece_samples_;
  for (std::size_t candidate : {third, 2 * third}) {
    if (samples_.size() <= candidate) {
      length = candidate;
      break;
    }
  }
  std::vector<std::int16_t> rest = std::move(samples_);
  samples_.clear();
  rest.resize(std::max(length, rest.size()), 0);
  return rest;
}

}  // namespace vemo
