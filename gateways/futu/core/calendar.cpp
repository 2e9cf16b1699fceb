// Proleptic Gregorian days as Python's date counts them.
#include "core/calendar.hpp"

#include <algorithm>

namespace brokerlink::core {

std::int64_t day_ordinal(std::int64_t year, int month, int day) {
  // Days since 0000-03-01 (the days-from-civil algorithm), less the 306 before 0001-01-01.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: y = -1
  // gives era -1 and yoe 399, not a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Counting months from March puts the leap day last in the year, so no month offset depends on
  // it.
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 305;
}

std::optional<std::string> four_digit_day_text(std::int64_t ordinal) {
  // 1000-01-01 and 9999-12-31.
  constexpr std::int64_t kFirst = 364878, kLast = 3652059;
  // Past this check z is positive, so the plain divisions round down, and the year fits its four
  // places.
  if (ordinal < kFirst || ordinal > kLast) return std::nullopt;
  // Days since 0000-03-01, split into 400-year eras, as in the civil-from-days algorithm.
  const std::int64_t z = ordinal + 305;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days; the last keeps an era's final day, doe 146096, at yoe 399
  // instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  std::string text = "0000-00-00";
  auto put = [&text](size_t end, int value, size_t digits) {
    for (size_t i = 0; i < digits; ++i, value /= 10) {
      text[end - i] = static_cast<char>('0' + value % 10);
    }
  };
  put(3, year, 4);
  put(6, month, 2);
  put(9, day, 2);
  return text;
}

std::vector<DayWindow> history_query_windows(std::int64_t first, std::int64_t today) {
  constexpr std::int64_t span = kHistoryQueryDays + 1;  // the days of one query
  // The oldest start kept is today - 727; its eighth window starts at today - 90 and is the open
  // one.
  first = std::min(std::max(first, today - span * kMostHistoryQueries + 1), today);
  std::vector<DayWindow> windows;
  for (std::int64_t start = first;; start += span) {
    // With first = today - 91, one closed window ends yesterday and an open one starts today, so
    // no day is asked for twice.
    if (start + kHistoryQueryDays >= today) {
      windows.push_back(DayWindow{start, std::nullopt});
      return windows;
    }
    windows.push_back(DayWindow{start, start + kHistoryQueryDays});
  }
}

}  // namespace brokerlink::core
