// Broker security codes: Hong Kong futures main contracts in both directions.
#include "core/codes.hpp"

#include <vector>

namespace brokerlink::core {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Byte offsets of the code points of UTF-8 text, plus its end.
std::vector<size_t> code_point_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) offsets.push_back(i);
  }
  // The end offset makes the count of code points size() - 1, and keeps the last index valid even
  // for empty text, which gives {0}.
  offsets.push_back(text.size());
  return offsets;
}

}  // namespace

std::string resolve_main_contract(std::string_view code, std::string_view expiry_date) {
  std::vector<size_t> at = code_point_offsets(expiry_date);
  const size_t points = at.size() - 1;
  // Both bounds are capped at the length, so a short date gives a shorter piece or none:
  // "20240627" gives "2406", "2024" gives "24", "2" gives "".
  const size_t first = points < 2 ? points : 2;
  const size_t last = points < 6 ? points : 6;
  std::string_view year_month = expiry_date.substr(at[first], at[last] - at[first]);

  std::string out;
  out.reserve(code.size());
  constexpr std::string_view kMain = "main";
  size_t pos = 0;
  // The search resumes after each hit in `code`, not in `out`, so inserted date text is never
  // itself searched.
  for (size_t hit; (hit = code.find(kMain, pos)) != std::string_view::npos; pos = hit + kMain.size()) {
    out.append(code.substr(pos, hit - pos));
    out.append(year_month);
  }
  out.append(code.substr(pos));
  return out;
}

bool is_dated_hk_future(std::string_view code) {
  if (code.substr(0, 3) != "HK.") return false;
  size_t i = 3;
  while (i < code.size() && code[i] >= 'A' && code[i] <= 'Z') ++i;
  const size_t letters = i - 3;
  // The loop took the whole run of capitals, so a sixth letter fails here: HK.ABCDEF2406 counts 6.
  if (letters < 3 || letters > 5) return false;
  for (size_t k = 0; k < 4; ++k, ++i) {
    if (i >= code.size() || code[i] < '0' || code[i] > '9') return false;
  }
  return true;
}

std::string to_main_contract(std::string_view code) {
  std::vector<size_t> at = code_point_offsets(code);
  const size_t points = at.size() - 1;
  // With fewer than four code points nothing is kept and the result is just "main".
  const size_t keep = points < 4 ? 0 : points - 4;
  return std::string(code.substr(0, at[keep])) + "main";
}

}  // namespace brokerlink::core
