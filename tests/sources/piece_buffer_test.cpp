/*
 * Checks that PieceBuffer cuts appended sample blocks into whole 480-sample pieces. At the end it
 * hands out the remainder, padded with zeros to a multiple of 160 samples, with no sample lost or
 * moved out of order.
 */
#include "sources/piece_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vemo {
namespace {

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from) {
  std::vector<std::int16_t> out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

TEST(PieceBufferTest, BlocksOfAnyLengthLeaveAsWholePiecesAndAPaddedRest) {
  struct Case {
    std::vector<std::size_t> blocks;  // lengths appended, in order
    std::size_t pieces;               // whole 480-sample pieces
    std::size_t rest;                 // padded length of what is left (0: none)
  };
  // Each remainder rounds up to a multiple of 160. For example, blocks of 480, 80, 560 and 90 make
  // 1210 samples, two pieces take 960, and the 250 left pad to 320.
  for (const Case& c : {Case{{480}, 1, 0}, Case{{100}, 0, 160}, Case{{160}, 0, 160},
                        Case{{161}, 0, 320}, Case{{320, 1}, 0, 480}, Case{{480, 80, 560, 90}, 2, 320},
                        Case{{1000, 1000, 1000}, 6, 160}}) {
    PieceBuffer buffer(480);
    std::size_t total = 0;
    std::int16_t next = 0;
    std::vector<std::int16_t> out, piece;
    std::size_t pieces = 0;
    for (std::size_t n : c.blocks) {
      buffer.append(ramp(n, next));
      // Each block continues the ramp where the last one stopped, so the joined output must equal
      // one ramp from 0.
      next = static_cast<std::int16_t>(next + n);
      total += n;
      while (buffer.take_piece(piece)) {
        ASSERT_EQ(piece.size(), 480u);
        out.insert(out.end(), piece.begin(), piece.end());
        ++pieces;
      }
    }
    EXPECT_EQ(pieces, c.pieces);
    const bool has_rest = buffer.take_padded_rest(piece);
    EXPECT_EQ(has_rest, c.rest > 0);
    if (has_rest) {
      EXPECT_EQ(piece.size(), c.rest);
      // Only the real samples of the remainder join the output: total minus what the whole pieces
      // already gave.
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(total - out.size()));
      // The padding is silence.
      for (std::size_t i = total % 480; i < piece.size(); ++i) EXPECT_EQ(piece[i], 0);
    }
    // Nothing lost, nothing reordered.
    EXPECT_EQ(out, ramp(total, 0));
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(buffer.take_padded_rest(piece));
  }
}

}  // namespace
}  // namespace vemo
