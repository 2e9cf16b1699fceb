// Calendar-day windows of history requests.
#include "core/history_window.hpp"

#include <algorithm>
#include <cmath>

namespace brokerlink::core {

std::int64_t history_window_days(BarFrequency frequency, std::int64_t periods) {
  const double p = static_cast<double>(periods);
  const double span = frequency == BarFrequency::kOneMinute ? (p / 5.0) / 60.0 : (p * 7.0) / 5.0;
  const std::int64_t extra = frequency == BarFrequency::kOneMinute ? 5 : 60;
  // A span no calendar can hold (dates end after 999999999 days) saturates well inside the
  // integer range, so the date arithmetic that follows reports the overflow.
  constexpr double kLimit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(std::trunc(span), -kLimit, kLimit)) + extra;
}

}  // namespace brokerlink::core
