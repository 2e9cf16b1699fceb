// Calendar-day windows of history requests.
#pragma once

#include <cstdint>

namespace brokerlink::core {

/// Bar frequencies the history service is asked for.
enum class BarFrequency { kOneMinute, kOneDay };

/// Calendar days between the window's first day and today for `periods` bars, in double
/// precision with the whole part cut towards zero: one day per 300 minute bars plus 5, seven
/// days per 5 daily bars plus 60. 1 minute bar -> 5, 1000 -> 8; 100 daily bars -> 200. Spans
/// beyond +-9e18 days are cut to that.
std::int64_t history_window_days(BarFrequency frequency, std::int64_t periods);

}  // namespace brokerlink::core
