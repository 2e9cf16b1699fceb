// The account each trade call names: the trade context's account list, read once and kept per
// gateway, and the account rule of core/accounts applied to it.
#include "trade_accounts.hpp"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/conversions.hpp"
#include "support/gateway_capsule.hpp"
#include "support/gil_free_lock.hpp"
#include "support/imports.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "tables/table.hpp"

namespace brokerlink {

namespace {

/// The account list kept for one gateway. Pushes and requests run on several threads: the
/// mutex guards the two fields and is never held while Python runs.
struct AccountCache {
  static constexpr const char* kCapsuleName = "brokerlink.TradeAccounts";
  std::mutex mutex;
  std::shared_ptr<const AccountList> list;
  std::uint64_t generation = 0;  // counts the lists forgotten
};

AccountCache& cache_of(py::handle self, py::object& capsule) {
  capsule = gateway_capsule<AccountCache>(self, nm._trade_accounts,
                                          "_trade_accounts is not this gateway's account list");
  return held_in<AccountCache>(capsule);
}

std::optional<core::AccountBook> book_of(py::handle self) {
  py::object ctx = get_attr(self, nm.trd_ctx);
  if (is_instance(ctx, pf.OpenSecTradeContext)) return core::AccountBook::securities;
  if (is_instance(ctx, pf.OpenFutureTradeContext)) return core::AccountBook::futures;
  return std::nullopt;
}

AccountList parse_account_list(py::handle data) {
  AccountList list;
  const Table table(data);
  const Column ids = table.column(nm.acc_id);
  const Column envs = table.column(nm.trd_env);
  const Column markets = table.column(nm.trdmarket_auth);
  const Column kinds = table.column(nm.sim_acc_type);
  // A list without statuses (older clients) has no disabled account.
  std::optional<Column> statuses;
  if (contains(data, nm.acc_status)) statuses.emplace(table.column(nm.acc_status));
  // Rows are read one by one, never reserved: a table may claim more rows than it holds.
  const Py_ssize_t rows = ids.size();
  for (Py_ssize_t row = 0; row < rows; ++row) {
    core::AccountEntry entry;
    entry.trd_env = std::string(utf8_of(envs.at(row), "trd_env"));
    entry.sim_acc_type = std::string(utf8_of(kinds.at(row), "sim_acc_type"));
    for (py::handle market : markets.at(row)) {
      entry.markets.emplace_back(utf8_of(market, "trdmarket_auth"));
    }
    if (statuses) entry.active = utf8_of(statuses->at(row), "acc_status") != "DISABLED";
    // numpy.int64 from the table: the client compares ids with ==, and a plain int is what any
    // client version takes.
    list.ids.push_back(steal_or_throw(PyNumber_Index(ids.at(row).ptr())));
    // The client takes acc_id 0 for "no account named" and picks its default one: an account
    // listed with that id cannot be named, so a call never goes to it (nor elsewhere for it).
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(list.ids.back().ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (id == 0 && overflow == 0) entry.active = false;
    list.entries.push_back(std::move(entry));
  }
  return list;
}

/// The kept list, or the list read now (kept unless it was forgotten meanwhile: a list read
/// across a reconnect may be the old one). Null with `failure` set when the read failed.
std::shared_ptr<const AccountList> kept_list(py::handle self, py::object& failure) {
  py::object capsule;
  AccountCache& cache = cache_of(self, capsule);
  std::uint64_t generation = 0;
  {
    GilFreeLock lock(cache.mutex);
    if (cache.list) return cache.list;
    generation = cache.generation;
  }
  py::object list_accounts = get_attr(get_attr(self, nm.trd_ctx), nm.get_acc_list);
  std::vector<py::object> code_and_data = unpack(call(list_accounts, {}), 2);
  if (!equals(code_and_data[0], pf.RET_OK)) {
    failure = code_and_data[1];
    return nullptr;
  }
  auto list = std::make_shared<const AccountList>(parse_account_list(code_and_data[1]));
  GilFreeLock lock(cache.mutex);
  if (cache.generation == generation && !cache.list) cache.list = list;
  return list;
}

/// Whether a refusal's message names an account: "acc_id" or "account", in any case.
bool names_an_account(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("acc_id") != std::string::npos || lower.find("account") != std::string::npos;
}

}  // namespace

bool names_accounts(py::handle self) { return book_of(self).has_value(); }

TradeAccounts::TradeAccounts(py::handle self, py::handle env)
    : book_(core::AccountBook::securities) {
  const auto book = book_of(self);
  if (!book) return;
  book_ = *book;
  env_ = std::string(utf8_of(env, "trd_env"));
  // Futures orders in real trading go to the client's default account (the one futures
  // account), as they always have.
  if (book_ == core::AccountBook::futures && env_ != "SIMULATE") return;
  list_ = kept_list(self, failure_);
}

AccountChoice TradeAccounts::for_code(py::handle code) const {
  if (!list_) return {AccountChoice::Kind::client_default, py::object(), py::object()};
  const std::string_view text = utf8_of(code, "code");
  const auto market = book_ == core::AccountBook::futures
                          ? core::futures_paper_market_of_code(text)
                          : core::trade_market_of_code(text, env_ == "SIMULATE");
  if (!market) return {AccountChoice::Kind::client_default, py::object(), py::object()};
  if (auto row = core::choose_trade_account(list_->entries, book_, env_, *market)) {
    return {AccountChoice::Kind::account, list_->ids[*row], py::object()};
  }
  std::string reason = "no ";
  reason.append(env_).append(" account authorised for ").append(*market);
  return {AccountChoice::Kind::none, py::object(), py::str(reason)};
}

AccountChoice account_for_code(py::handle self, py::handle env, py::handle code) {
  const TradeAccounts accounts(self, env);
  if (accounts.failure()) return {AccountChoice::Kind::none, py::object(), accounts.failure()};
  return accounts.for_code(code);
}

void forget_trade_accounts(py::handle self) {
  py::object capsule;
  AccountCache& cache = cache_of(self, capsule);
  std::shared_ptr<const AccountList> dropped;
  {
    GilFreeLock lock(cache.mutex);
    dropped = std::move(cache.list);
    cache.list = nullptr;
    ++cache.generation;
  }
}

void forget_trade_accounts_if_refused(py::handle self, py::handle answer) {
  if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2) return;
  py::handle code = PyTuple_GET_ITEM(answer.ptr(), 0);
  py::handle message = PyTuple_GET_ITEM(answer.ptr(), 1);
  if (!PyUnicode_Check(message.ptr()) || equals(code, pf.RET_OK)) return;
  if (names_an_account(utf8_of(message, "message"))) forget_trade_accounts(self);
}

SecurityAccounts accounts_of_securities(py::handle self, const TradeAccounts& accounts) {
  SecurityAccounts found;
  py::object securities = get_attr(self, nm.securities);
  for (py::handle security : securities) {
    AccountChoice choice = accounts.for_code(get_attr(security, nm.code));
    if (choice.kind == AccountChoice::Kind::none) {
      if (!found.first_reason) found.first_reason = choice.reason;
      continue;
    }
    if (choice.kind != AccountChoice::Kind::account) continue;
    bool known = false;
    for (const py::object& id : found.acc_ids) known = known || equals(id, choice.acc_id);
    if (!known) found.acc_ids.push_back(choice.acc_id);
  }
  return found;
}

}  // namespace brokerlink
