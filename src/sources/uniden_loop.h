// The transmit loop of a sound-card channel in "Uniden" mode: the scanner
// decides. While its status is unmuted the captured chunks go out as one
// transmission named after what the scanner shows; when it mutes (or its
// status is gone or stale) the transmission ends.
//
// The loop keeps its own sending state, so another member's traffic (which
// moves the channel's PTT flag) neither cuts the scanner's audio nor leaves
// its transmission open; an unmuted period that began while the connection
// was down starts its transmission once the connection is up.
//
// Threads: run() on the channel's transmit thread, the audio queue's only
// consumer; the status source and the page are read from there.
#pragma once

#include <functional>
#include <stop_token>

#include "sources/bounded_queue.h"
#include "sources/scanner_status.h"
#include "sources/sound_card_input.h"

namespace vemo {

class ChannelOps;
class PageLink;

class UnidenLoop {
 public:
  // Waits `seconds` unless the stop token is set first.
  using Pause = std::function<void(std::stop_token, double seconds)>;

  UnidenLoop(ChannelOps& ch, BoundedQueue<AudioItem>& queue, const ScannerStatusSource* scanner,
             PageLink& page, Pause pause = {});

  // Passes until a stop is requested; then logs "Uniden loop ended" and ends
  // the loop's own transmission if one is open.
  void run(std::stop_token stop);
  // One pass: at most one chunk, waiting up to 0.1 s for it.
  void pass(std::stop_token stop);
  bool sending() const { return sending_; }

 private:
  void begin_or_resume(const ScannerStatus& status);
  void end_transmission();

  ChannelOps& ch_;
  BoundedQueue<AudioItem>& queue_;
  const ScannerStatusSource* scanner_;
  PageLink& page_;
  Pause pause_;
  bool sending_ = false;
};

}  // namespace vemo
