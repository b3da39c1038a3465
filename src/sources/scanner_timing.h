// The pauses and limits of the scanner link. The defaults are what a scanner
// on a real serial line needs; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>

namespace vemo {

struct ScannerTiming {
  using ms = std::chrono::milliseconds;
  ms settle{250};              // after opening and around the detection's commands
  ms read_timeout{1000};       // longest wait of one read; also the drain's silence
  ms write_timeout{1000};
  ms detect_drain_cap{3000};   // a port that never falls silent is probed anyway
  ms release_drain_cap{500};   // keeps a stop well under a second and a half
  ms retry_first{1000};        // back-off between attempts on a failing port
  ms retry_max{30000};
  double renew_after = 30.0;   // seconds between PSI commands
  double stale_after = 1.0;    // seconds after which an unrenewed status is muted
  std::size_t max_line = 64 * 1024;
  std::size_t max_document = 64 * 1024;
};

}  // namespace vemo
