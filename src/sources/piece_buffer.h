// Samples waiting to fill the 60 ms pieces that the UDP inputs send, so that
// blocks of any length reach the wire without loss. Not thread-safe: the
// owning input serializes calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vemo {

class PieceBuffer {
 public:
  // `piece_samples`: one 60 ms piece, 480 at 8 kHz.
  explicit PieceBuffer(std::size_t piece_samples) : piece_samples_(piece_samples) {}

  void append(std::span<const std::int16_t> samples);
  // The next whole piece, or nothing when fewer samples are held.
  std::optional<std::vector<std::int16_t>> take_piece();
  // What is held, padded with silence to 20, 40 or 60 ms (lengths the encoder
  // takes); nothing when the buffer is empty. Empties the buffer.
  std::optional<std::vector<std::int16_t>> take_padded_rest();
  void clear() { samples_.clear(); }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }

 private:
  std::size_t piece_samples_;
  std::vector<std::int16_t> samples_;
};

}  // namespace vemo
