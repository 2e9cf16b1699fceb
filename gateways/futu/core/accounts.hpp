// Which of the broker's securities accounts trades a security: the pure matching rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brokerlink::core {

/// What the rule reads of one row of the broker's account list.
struct AccountEntry {
  std::string trd_env;               // "REAL" or "SIMULATE"
  std::vector<std::string> markets;  // trdmarket_auth: the trade markets it may trade
  std::string sim_acc_type;          // what a paper account holds: "STOCK", "OPTION", ...
};

/// The trade market an order for `code` is sent with, from the code's prefix, as the broker
/// client maps it: HK.00700 -> HK, US.AAPL -> US, SH.600000 and SZ.000001 -> HKCC in real
/// trading and CN in paper trading. Nothing for a prefix no securities market belongs to.
std::optional<std::string_view> trade_market_of_code(std::string_view code, bool paper);

/// The account of `accounts` (the broker's list, in its order) that trades `market` in the
/// environment `env`. Candidates are the accounts of `env` authorised for `market`, leaving out
/// paper accounts that cannot hold stocks (option and futures paper accounts). Among them the
/// account that calls naming no account reach with only Hong Kong accounts kept (the first of
/// `env` authorised for HK) wins if it is one; else the first candidate. So whatever reached an
/// authorised account before still reaches it. Nothing when there is no candidate.
std::optional<size_t> choose_trade_account(const std::vector<AccountEntry>& accounts,
                                           std::string_view env, std::string_view market);

}  // namespace brokerlink::core
