// Which of the broker's accounts trades a security: the pure matching rule.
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

// Futures code prefix -> the market of the futures paper accounts that trade it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFuturesPaperMarkets{{
    {"HK", "FUTURES_SIMULATE_HK"}, {"HK_FUTURE", "FUTURES_SIMULATE_HK"},
    {"US", "FUTURES_SIMULATE_US"}, {"SG", "FUTURES_SIMULATE_SG"}, {"JP", "FUTURES_SIMULATE_JP"},
}};

std::optional<std::string_view> prefix_of(std::string_view code) {
  const size_t dot = code.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return code.substr(0, dot);
}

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
  const auto prefix = prefix_of(code);
  if (!prefix) return std::nullopt;
  if (*prefix == "SH" || *prefix == "SZ") return paper ? "CN" : "HKCC";
  for (const auto& [from, market] : kPrefixMarkets) {
    if (*prefix == from) return market;
  }
  return std::nullopt;
}

std::optional<std::string_view> futures_paper_market_of_code(std::string_view code) {
  const auto prefix = prefix_of(code);
  if (!prefix) return std::nullopt;
  for (const auto& [from, market] : kFuturesPaperMarkets) {
    if (*prefix == from) return market;
  }
  return std::nullopt;
}

std::optional<size_t> choose_trade_account(const std::vector<AccountEntry>& accounts,
                                           AccountBook book, std::string_view env,
                                           std::string_view market) {
  const bool securities = book == AccountBook::securities;
  auto usable = [&](const AccountEntry& a) { return a.active && a.trd_env == env; };
  auto candidate = [&](const AccountEntry& a) {
    return usable(a) && authorised(a, market) && (!securities || holds_stocks(a));
  };
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (usable(accounts[i]) && (!securities || authorised(accounts[i], kHongKong))) {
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
