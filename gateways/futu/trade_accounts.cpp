// The account each securities call names: the trade context's account list, read once per
// call, and the account rule of core/accounts applied to it.
#include "trade_accounts.hpp"

#include <string>

#include "conversions.hpp"
#include "names.hpp"
#include "imports.hpp"
#include "pyutil.hpp"
#include "table.hpp"

namespace brokerlink {

bool names_accounts(py::handle self) {
  py::object ctx = get_attr(self, nm.trd_ctx);
  int r = PyObject_IsInstance(ctx.ptr(), pf.OpenSecTradeContext.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

TradeAccounts::TradeAccounts(py::handle self, py::handle env)
    : env_(py::reinterpret_borrow<py::object>(env)) {
  py::object list_accounts = get_attr(get_attr(self, nm.trd_ctx), nm.get_acc_list);
  std::vector<py::object> code_and_data = unpack(call(list_accounts, {}), 2);
  if (!equals(code_and_data[0], pf.RET_OK)) {
    failure_ = code_and_data[1];
    return;
  }
  const Table table(code_and_data[1]);
  const Column ids = table.column(nm.acc_id);
  const Column envs = table.column(nm.trd_env);
  const Column markets = table.column(nm.trdmarket_auth);
  const Column kinds = table.column(nm.sim_acc_type);
  // Rows are read one by one, never reserved: a table may claim more rows than it holds.
  const Py_ssize_t rows = ids.size();
  for (Py_ssize_t row = 0; row < rows; ++row) {
    core::AccountEntry entry;
    entry.trd_env = std::string(utf8_of(envs.at(row), "trd_env"));
    entry.sim_acc_type = std::string(utf8_of(kinds.at(row), "sim_acc_type"));
    for (py::handle market : markets.at(row)) {
      entry.markets.emplace_back(utf8_of(market, "trdmarket_auth"));
    }
    // numpy.int64 from the table: the client compares ids with ==, and a plain int is what any
    // client version takes.
    ids_.push_back(steal_or_throw(PyNumber_Index(ids.at(row).ptr())));
    entries_.push_back(std::move(entry));
  }
}

AccountChoice TradeAccounts::for_code(py::handle code) const {
  const std::string_view env = utf8_of(env_, "trd_env");
  const auto market = core::trade_market_of_code(utf8_of(code, "code"), env == "SIMULATE");
  if (!market) return {AccountChoice::Kind::client_default, py::object(), py::object()};
  if (auto row = core::choose_trade_account(entries_, env, *market)) {
    return {AccountChoice::Kind::account, ids_[*row], py::object()};
  }
  std::string reason = "no ";
  reason.append(env).append(" account authorised for ").append(*market);
  return {AccountChoice::Kind::none, py::object(), py::str(reason)};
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
