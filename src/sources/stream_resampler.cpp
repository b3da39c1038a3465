/*
 * Wraps a one-channel libsoxr stream of 16-bit samples at medium quality. process feeds the input
 * in a loop, growing the output vector by an estimate of the yield and shrinking it back to what
 * libsoxr made. drain releases the samples still held in the filter, then soxr_clear resets the
 * stream so the next process starts from an empty filter.
 */
#include "sources/stream_resampler.h"

#include <soxr.h>

#include <stdexcept>
#include <string>

namespace vemo {

StreamResampler::StreamResampler(double input_rate, double output_rate)
    : input_rate_(input_rate), output_rate_(output_rate) {
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  // Medium quality keeps the filter delay at a few milliseconds, which matters
  // more for a live feed than the last fraction of a dB of stop-band.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_ = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || soxr_ == nullptr) {
    throw std::runtime_error(std::string("cannot resample: ") + (error ? error : "unknown error"));
  }
}

StreamResampler::~StreamResampler() { soxr_delete(soxr_); }

void StreamResampler::process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
  while (!in.empty()) {
    // The estimate is the proportional output plus 64 samples of slack; for example, 441 samples
    // converted from 44100 to 8000 Hz give 80 + 64 = 144.
    const std::size_t room =
        static_cast<std::size_t>(static_cast<double>(in.size()) * output_rate_ / input_rate_) + 64;
    const std::size_t start = out.size();
    out.resize(start + room);
    std::size_t used = 0, made = 0;
    soxr_error_t error =
        soxr_process(soxr_, in.data(), in.size(), &used, out.data() + start, room, &made);
    out.resize(start + made);
    if (error != nullptr) throw std::runtime_error(std::string("resampling failed: ") + error);
    // A pass that neither takes input nor makes output would repeat forever, so it throws instead.
    if (used == 0 && made == 0) throw std::runtime_error("resampler made no progress");
    in = in.subspan(used);
  }
}

void StreamResampler::drain(std::vector<std::int16_t>& out) {
  std::int16_t block[256];
  for (;;) {
    std::size_t made = 0;
    // A null input of length zero tells libsoxr the input has ended, so each call releases held
    // output until none comes.
    soxr_error_t error = soxr_process(soxr_, nullptr, 0, nullptr, block, std::size(block), &made);
    if (error != nullptr) throw std::runtime_error(std::string("resampling failed: ") + error);
    if (made == 0) break;
    out.insert(out.end(), block, block + made);
  }
  soxr_clear(soxr_);
}

}  // namespace vemo
