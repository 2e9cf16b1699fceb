// Waiting times between retries that double up to a ceiling, spread by jitter.
#pragma once

#include <algorithm>
#include <cmath>

namespace brokerlink::core {

constexpr double kBackoffCeiling = 60.0;  // seconds
constexpr int kBackoffSteps = 30;         // doublings counted at most (2^30 s is past any ceiling)

/// The wait before retry number `retries` (0 for the first): `base` * 2^retries, at most the
/// ceiling, times a jitter factor from [0.5, 1) chosen by `unit` (a draw from [0, 1)), so that
/// gateways failing together do not retry together. Never more than the ceiling, never negative.
inline double backoff_delay(double base, int retries, double unit) {
  const double doubled = base * std::ldexp(1.0, std::clamp(retries, 0, kBackoffSteps));
  return std::min(doubled, kBackoffCeiling) * (0.5 + 0.5 * std::clamp(unit, 0.0, 1.0));
}

}  // namespace brokerlink::core
