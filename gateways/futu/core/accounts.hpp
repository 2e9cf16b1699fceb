// Which of the broker's accounts trades a security: the pure matching rule.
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
  bool active = true;                // acc_status is not "DISABLED"
};

/// Which accounts a trade context lists: the securities accounts, or the futures accounts.
enum class AccountBook { securities, futures };

/// The trade market an order for `code` is sent with, from the code's prefix, as the broker
/// client maps it: HK.00700 -> HK, US.AAPL -> US, SH.600000 and SZ.000001 -> HKCC in real
/// trading and CN in paper trading. Nothing for a prefix no securities market belongs to.
std::optional<std::string_view> trade_market_of_code(std::string_view code, bool paper);

/// The futures paper market of a futures code's prefix: HK.HSI2506 -> FUTURES_SIMULATE_HK, and
/// the same for US, SG and JP. Nothing for any other prefix.
std::optional<std::string_view> futures_paper_market_of_code(std::string_view code);

/// The account of `accounts` (the broker's list, in its order) that trades `market` in the
/// environment `env`. Candidates are the active accounts of `env` authorised for `market`; in
/// the securities book, paper accounts that cannot hold stocks (option and futures paper
/// accounts) are left out. The account that calls naming no account used to reach wins if it
/// is a candidate: in the securities book the first active account of `env` authorised for HK
/// (the context kept only Hong Kong accounts), in the futures book the first active account of
/// `env`. Else the first candidate. So whatever reached an authorised account before still
/// reaches it. Nothing when there is no candidate.
std::optional<size_t> choose_trade_account(const std::vector<AccountEntry>& accounts,
                                           AccountBook book, std::string_view env,
                                           std::string_view market);

}  // namespace brokerlink::core
