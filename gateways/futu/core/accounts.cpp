// Which of the broker's securities accounts trades a security: the pure matching rule.
#include "core/accounts.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brokerlink::core {

namespace {

constexpr std::string_view kPaper = "SIMULATE";
constexpr std::string_view kHongKong = "HK";

// Code prefix -> trade market; SH and SZ depend on the environment.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPrefixMarkets{{
    {"HK", "HK"}, {"US", "US"}, {"SG", "SG"}, {"JP", "JP"},
    {"AU", "AU"}, {"MY", "MY"}, {"CA", "CA"}, {"CC", "CRYPTO"},
}};

bool authorised(const AccountEntry& account, std::string_view market) {
  return std::find(account.markets.begin(), account.markets.end(), market) !=
         account.markets.end();
}

/// Option and futures paper accounts hold no stocks; every other kind (and a kind the broker
/// does not name) may.
bool holds_stocks(const AccountEntry& account) {
  if (account.trd_env != kPaper) return true;
  return account.sim_acc_type != "OPTION" && account.sim_acc_type != "FUTURES";
}

}  // namespace

std::optional<std::string_view> trade_market_of_code(std::string_view code, bool paper) {
  const size_t dot = code.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = code.substr(0, dot);
  if (prefix == "SH" || prefix == "SZ") return paper ? "CN" : "HKCC";
  for (const auto& [from, market] : kPrefixMarkets) {
    if (prefix == from) return market;
  }
  return std::nullopt;
}

std::optional<size_t> choose_trade_account(const std::vector<AccountEntry>& accounts,
                                           std::string_view env, std::string_view market) {
  auto candidate = [&](const AccountEntry& a) {
    return a.trd_env == env && authorised(a, market) && holds_stocks(a);
  };
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].trd_env == env && authorised(accounts[i], kHongKong)) {
      if (candidate(accounts[i])) return i;
      break;
    }
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (candidate(accounts[i])) return i;
  }
  return std::nullopt;
}

}  // namespace brokerlink::core
