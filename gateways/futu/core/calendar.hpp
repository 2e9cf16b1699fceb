// Proleptic Gregorian days as Python's date counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brokerlink::core {

/// The day ordinal of a proleptic Gregorian date (1 is 0001-01-01, as Python's date.toordinal
/// counts); month 1-12, day 1-31.
std::int64_t day_ordinal(std::int64_t year, int month, int day);

/// "YYYY-MM-DD" of the proleptic Gregorian day `ordinal` (1 is 0001-01-01, as Python's
/// date.toordinal counts), when its year has four digits (1000-9999); otherwise nothing, for the
/// caller to leave to Python.
std::optional<std::string> four_digit_day_text(std::int64_t ordinal);

/// How many days after its start the client's history order and deal queries reach when given
/// a start alone.
constexpr std::int64_t kHistoryQueryDays = 90;
/// The most history queries one window of days is split into (about two years, the newest).
constexpr std::int64_t kMostHistoryQueries = 8;

/// The days one history query asks for: from `first` to `last`, or, with no `last`, as far as
/// a start alone reaches (today or later).
struct DayWindow {
  std::int64_t first;
  std::optional<std::int64_t> last;
};

/// The history queries that cover the days from `first` to `today`: one from `first` alone
/// when its reach covers today (the common case), else windows of kHistoryQueryDays + 1 days
/// given both ends, the last from its start alone. At most kMostHistoryQueries, the newest: an
/// older `first` is moved up. A `first` after today counts as today.
std::vector<DayWindow> history_query_windows(std::int64_t first, std::int64_t today);

}  // namespace brokerlink::core
