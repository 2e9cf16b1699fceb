// Proleptic Gregorian days as Python's date counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brokerlink::core {

/// The day ordinal of a proleptic Gregorian date (1 is 0001-01-01, as Python's date.toordinal
/// counts); month 1-12, day 1-31.
std::int64_t day_ordinal(std::int64_t year, int month, int day);

/// "YYYY-MM-DD" of the proleptic Gregorian day `ordinal` (1 is 0001-01-01, as Python's
/// date.toordinal counts), when its year has four digits (1000-9999); otherwise nothing, for the
/// caller to leave to Python.
std::optional<std::string> four_digit_day_text(std::int64_t ordinal);

}  // namespace brokerlink::core
