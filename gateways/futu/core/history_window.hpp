// Calendar-day windows of history requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brokerlink::core {

/// Bar frequencies the history service is asked for.
enum class BarFrequency { kOneMinute, kOneDay };

/// Calendar days between the window's first day and today for `periods` bars, in double
/// precision with the whole part cut towards zero: one day per 300 minute bars plus 5, seven
/// days per 5 daily bars plus 60. 1 minute bar -> 5, 1000 -> 8; 100 daily bars -> 200. Spans
/// beyond +-9e18 days are cut to that.
std::int64_t history_window_days(BarFrequency frequency, std::int64_t periods);

/// The day ordinal of a proleptic Gregorian date (1 is 0001-01-01, as Python's date.toordinal
/// counts); month 1-12, day 1-31.
std::int64_t day_ordinal(std::int64_t year, int month, int day);

/// "YYYY-MM-DD" of the proleptic Gregorian day `ordinal` (1 is 0001-01-01, as Python's
/// date.toordinal counts), when its year has four digits (1000-9999); otherwise nothing, for the
/// caller to leave to Python.
std::optional<std::string> four_digit_day_text(std::int64_t ordinal);

}  // namespace brokerlink::core
