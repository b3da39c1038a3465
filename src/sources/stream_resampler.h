// Streaming sample-rate conversion of 16-bit mono audio (libsoxr), for feeds
// whose rate differs from the encoder's. Keeps the filter state between
// blocks of one call so that block edges leave no clicks. Not thread-safe:
// the owner serializes calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct soxr;

namespace vemo {

class StreamResampler {
 public:
  // Throws std::runtime_error when libsoxr refuses the rates.
  StreamResampler(double input_rate, double output_rate);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  double input_rate() const { return input_rate_; }
  // Converts `in` and appends what the filter releases to `out`.
  void process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);
  // Appends the audio still held in the filter; the stream then starts afresh.
  void drain(std::vector<std::int16_t>& out);

 private:
  double input_rate_, output_rate_;
  soxr* soxr_ = nullptr;
};

}  // namespace vemo
