// Order quantities: board-lot scaling without binary loss, crypto step rounding, fill increments.
#pragma once

#include <cstdint>
#include <optional>

namespace brokerlink::core {

/// trunc(quantity * lot_size), computed on the shortest decimal forms of both numbers so that
/// 1.15 lots of 100 give 115 shares rather than 114 (1.15 * 100.0 is 114.99999999999999 in
/// binary). Returns nothing when the product does not fit in 64 bits or an input is not finite;
/// the caller then falls back to the host's own arithmetic.
std::optional<std::int64_t> scale_to_lots(double quantity, double lot_size);

/// Step of crypto quantities, and the tolerance (in steps) forgiven before rounding up.
inline constexpr double kCryptoStep = 0.00001;
inline constexpr double kCryptoTolerance = 1e-12;

/// The number of whole steps a crypto quantity is rounded up to: ceil(quantity / step - 1e-12).
/// The quantity must be finite.
double crypto_step_count(double quantity);

/// steps * step, written with five decimals and read back, so 3 steps give 0.00003 and not
/// 3.0000000000000004e-05. The value must be finite.
double snap_to_five_decimals(double value);

/// A fill made of the cumulative totals before and after one order update: the quantity filled
/// in between and the average price of that increment.
struct FillIncrement {
  double quantity;
  double price;
};

/// Nothing when no new quantity was filled (equal or falling totals).
std::optional<FillIncrement> fill_increment(double prev_qty, double prev_avg, double new_qty,
                                            double new_avg);

/// Two increments of one order as one: their quantities added, the price their weighted mean.
FillIncrement merge_increments(FillIncrement a, FillIncrement b);

}  // namespace brokerlink::core
