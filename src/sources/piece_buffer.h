// Samples waiting to fill the 60 ms pieces that the UDP inputs send, so that
// blocks of any length reach the wire without loss. Its storage and the
// caller's piece buffer are reused: a steady feed allocates nothing. Not
// thread-safe: the owning input serializes calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vemo {

class PieceBuffer {
 public:
  // `piece_samples`: one 60 ms piece, 480 at 8 kHz.
  explicit PieceBuffer(std::size_t piece_samples) : piece_samples_(piece_samples) {}

  void append(std::span<const std::int16_t> samples);
  // Moves the next whole piece into `piece` (its storage reused); false when
  // fewer samples are held.
  bool take_piece(std::vector<std::int16_t>& piece);
  // Moves what is held into `piece`, padded with silence to 20, 40 or 60 ms
  // (lengths the encoder takes); false when the buffer is empty.
  bool take_padded_rest(std::vector<std::int16_t>& piece);
  void clear();
  std::size_t size() const { return samples_.size() - start_; }
  bool empty() const { return size() == 0; }

 private:
  std::size_t piece_samples_;
  std::vector<std::int16_t> samples_;
  std::size_t start_ = 0;  // samples before it have been taken
};

}  // namespace vemo
