// Order quantities: board-lot scaling without binary loss, crypto step rounding, fill increments.
#include "core/quantity.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace brokerlink::core {

namespace {

/// A finite double as digits x 10^exponent, from its shortest round-trip decimal form.
__extension__ typedef __int128 int128;

struct Decimal {
  int128 digits = 0;
  int exponent = 0;
};

std::optional<Decimal> shortest_decimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  Decimal d;
  int fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
      continue;
    }
    d.digits = d.digits * 10 + (text[i] - '0');
    if (in_fraction) ++fraction_digits;
  }
  int exp10 = 0;
  if (i < text.size()) exp10 = std::atoi(std::string(text.substr(i + 1)).c_str());
  d.exponent = exp10 - fraction_digits;
  if (negative) d.digits = -d.digits;
  return d;
}

}  // namespace

std::optional<std::int64_t> scale_to_lots(double quantity, double lot_size) {
  if (!std::isfinite(quantity) || !std::isfinite(lot_size)) return std::nullopt;
  auto q = shortest_decimal(quantity);
  auto l = shortest_decimal(lot_size);
  if (!q || !l) return std::nullopt;
  // Both digit strings hold at most 17 digits, so the product fits in 128 bits.
  int128 digits = q->digits * l->digits;
  int exponent = q->exponent + l->exponent;
  constexpr int128 kLimit = static_cast<int128>(INT64_MAX);
  while (exponent > 0) {
    if (digits > kLimit || digits < -kLimit) return std::nullopt;
    digits *= 10;
    --exponent;
  }
  while (exponent < 0 && digits != 0) {
    digits /= 10;  // truncates toward zero, like int()
    ++exponent;
  }
  if (digits > kLimit || digits < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(digits);
}

double crypto_step_count(double quantity) {
  return std::ceil(quantity / kCryptoStep - kCryptoTolerance);
}

double snap_to_five_decimals(double value) {
  // value * 1e5 is off the exact product by at most half an ulp (under 2^-13 below 2^40): away
  // from a half, the nearest integer is the exact product's, the five decimals printed are its
  // digits, and the division, rounded once as reading them back is, gives the same double.
  const double scaled = value * 1e5;
  if (std::fabs(scaled) < 0x1p40) {
    const double whole = std::round(scaled);
    if (std::fabs(scaled - whole) < 0.4999) return whole / 1e5;
  }
  // Fixed notation of a double can run to 300+ digits; size the buffer for the worst case.
  char buf[400];
  const auto written = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::fixed, 5);
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // Read back as written, whatever the C locale's decimal point.
  double snapped = value;
  std::from_chars(buf, written.ptr, snapped);
  return snapped;
#else
  *written.ptr = '\0';
  return std::strtod(buf, nullptr);
#endif
}

std::optional<FillIncrement> fill_increment(double prev_qty, double prev_avg, double new_qty,
                                            double new_avg) {
  if (!(new_qty > prev_qty)) return std::nullopt;
  double quantity = new_qty - prev_qty;
  // Where nothing was filled before, or the average did not move, the increment's price is the
  // average itself; computing it would only add rounding.
  if (prev_qty == 0.0 || prev_avg == new_avg) return FillIncrement{quantity, new_avg};
  double price = (new_qty * new_avg - prev_qty * prev_avg) / quantity;
  return FillIncrement{quantity, price};
}

FillIncrement merge_increments(FillIncrement a, FillIncrement b) {
  const double quantity = a.quantity + b.quantity;
  if (a.price == b.price || quantity == 0.0) return FillIncrement{quantity, a.price};
  return FillIncrement{quantity, (a.quantity * a.price + b.quantity * b.price) / quantity};
}

}  // namespace brokerlink::core
