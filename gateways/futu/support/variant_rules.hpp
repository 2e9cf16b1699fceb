// What sets the securities and crypto gateways apart in orders, fills and positions, named once
// so that the shared code asks for a rule instead of the variant.
#pragma once

namespace brokerlink {

struct VariantRules {
  /// Quantities are fractional floats (crypto pairs); otherwise whole shares, with Hong Kong
  /// stocks counted in board lots by the framework.
  bool fractional_quantities;
  /// In the simulated trade mode, fills reported by order pushes become deals (the broker sends
  /// no deal pushes there). Crypto has no simulated trading.
  bool simulated_deals;
  /// Positions in dated Hong Kong futures belong to the main contract (HK.ABC2406 -> HK.ABCmain).
  bool main_contract_positions;
  /// Positions in securities not configured here become crypto commodities, not securities.
  bool crypto_commodities;
};

inline constexpr VariantRules kSecuritiesRules{false, true, true, false};
inline constexpr VariantRules kCryptoRules{true, false, false, true};

}  // namespace brokerlink
