// Account balance and positions as the broker reports them.
#include <optional>
#include <string>
#include <vector>

#include "core/codes.hpp"
#include "market/security_lookup.hpp"
#include "support/conversions.hpp"
#include "support/fast_method.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "support/variant_rules.hpp"
#include "tables/numbers.hpp"
#include "tables/table.hpp"
#include "trade_accounts.hpp"

namespace brokerlink {

namespace {

/// Leaves a float (numpy.float64 included) as it is; anything else ("N/A", an int) becomes -1.
void keep_float_or_minus_one(py::handle balance, py::handle field) {
  if (!PyFloat_Check(get_attr(balance, field).ptr())) set_attr(balance, field, py::int_(-1));
}

/// The accounts an account query reads: those of the gateway's configured securities. An
/// empty list means the client's default account (a gateway that names no account, or one
/// whose securities name no market the account rule knows); nothing after writing the failure
/// line (the account list failed, or no account trades any security).
std::optional<std::vector<py::object>> queried_accounts(py::handle self, py::handle env,
                                                        const char* method) {
  if (!names_accounts(self)) return std::vector<py::object>();
  const TradeAccounts accounts(self, env);
  if (accounts.failure()) {
    print_failure(method, accounts.failure());
    return std::nullopt;
  }
  SecurityAccounts found = accounts_of_securities(self, accounts);
  if (found.acc_ids.empty() && found.first_reason) {
    print_failure(method, found.first_reason);
    return std::nullopt;
  }
  return std::move(found.acc_ids);
}

/// query(trd_env=env), naming the account when there is one; a refusal naming the account
/// has the account list read again at the next call.
py::object query_account(py::handle self, py::handle query, py::handle env,
                         const py::object& acc_id) {
  if (!acc_id) return call_kw(query, {}, kw.trd_env, {env});
  py::object answer = call_kw(query, {}, kw.trd_env_acc_id, {env, acc_id});
  forget_trade_accounts_if_refused(self, answer);
  return answer;
}

py::object get_broker_balance(py::handle self) {
  py::object query = get_attr(get_attr(self, nm.trd_ctx), nm.accinfo_query);
  py::object env = get_attr(self, nm.futu_trd_env);
  // "get_broker_balanc" is the text this line has always carried; readers of the output match it.
  auto accounts = queried_accounts(self, env, "get_broker_balanc");
  if (!accounts) return py::none();
  // The account of the first configured security that has one.
  py::object answer =
      query_account(self, query, env, accounts->empty() ? py::object() : accounts->front());
  py::object data = broker_data(answer, "get_broker_balanc");
  if (!data) return py::none();
  py::object balance = call(pf.AccountBalance, {});
  const Table table(data);
  // Buying power, not the "cash" column. Each figure is a number or "N/A", as the broker gives
  // it; the last two are anything but a float only when unknown.
  set_attr(balance, nm.cash, figure_cell(table.cell(nm.power, 0), nm.power));
  set_attr(balance, nm.available_cash,
           figure_cell(table.cell(nm.available_funds, 0), nm.available_funds));
  set_attr(balance, nm.maintenance_margin,
           figure_cell(table.cell(nm.maintenance_margin, 0), nm.maintenance_margin));
  set_attr(balance, nm.unrealized_pnl,
           figure_cell(table.cell(nm.unrealized_pl, 0), nm.unrealized_pl));
  set_attr(balance, nm.max_power_short, table.cell(nm.max_power_short, 0));
  set_attr(balance, nm.net_cash_power, table.cell(nm.net_cash_power, 0));
  keep_float_or_minus_one(balance, nm.max_power_short);
  keep_float_or_minus_one(balance, nm.net_cash_power);
  return balance;
}

/// Appends a PositionData for every row of one position table.
void append_positions(py::handle self, py::handle data, const VariantRules& rules,
                      py::list& positions) {
  const Table table(data);
  const Py_ssize_t rows = table.column(nm.code).size();
  LazyColumn codes(table, nm.code), names(table, nm.stock_name), sides(table, nm.position_side),
      costs(table, nm.cost_price), quantities(table, nm.qty);
  SecurityLookup securities(self);
  // The host's datetime.now, looked up once per query (a test's frozen clock applies) and read
  // for every row.
  py::object now = get_attr(get_attr(pf.datetime_module, nm.datetime), nm.now);
  for (Py_ssize_t row = 0; row < rows; ++row) {
    // A code held as ASCII bytes is looked up by them: its str is made only where needed.
    py::object security;
    std::string_view ascii;
    if (!rules.main_contract_positions && codes.ascii_at(row, ascii)) {
      if (std::optional<py::object> found = securities.find_ascii(ascii)) {
        security = std::move(*found);
      }
    }
    py::object code;
    if (!security) {
      code = codes.at(row);
      py::object lookup = code;
      // HK.ABC2406 -> HK.ABCmain: positions of dated Hong Kong futures belong to the main
      // contract.
      if (rules.main_contract_positions) {
        std::string_view text = utf8_of(code, "code");
        if (core::is_dated_hk_future(text)) lookup = py::str(core::to_main_contract(text));
      }
      security = securities.find(lookup);
    }
    if (security.is_none()) {
      if (!code) code = codes.at(row);
      // A security not configured here gets a record of its own, under the broker's code.
      security = rules.crypto_commodities ? call_kw(pf.Commodity, {}, kw.commodity,
                                  {code, names.at(row), py::int_(1), pf.Exchange_CRYPTO})
                        : call_kw(pf.Security, {}, kw.security, {code, names.at(row)});
    }
    py::handle direction = sides.equals_text(row, nm.LONG) ? pf.Direction_LONG : pf.Direction_SHORT;
    py::object holding_price = figure_cell(costs.at(row), nm.cost_price);
    py::object quantity = figure_cell(quantities.at(row), nm.qty);
    positions.append(call_kw(pf.PositionData, {}, kw.position,
                             {security, direction, holding_price, quantity, call(now, {})}));
  }
}

/// The positions of every account the gateway's securities trade in, each account queried once,
/// in the order of the securities; any refusal gives the failure line and nothing.
py::object all_broker_positions(py::handle self, const VariantRules& rules) {
  py::object query = get_attr(get_attr(self, nm.trd_ctx), nm.position_list_query);
  py::object env = get_attr(self, nm.futu_trd_env);
  auto accounts = queried_accounts(self, env, "get_all_broker_positions");
  if (!accounts) return py::none();
  if (accounts->empty()) accounts->emplace_back();  // the client's default account
  std::vector<py::object> tables;
  for (const py::object& acc_id : *accounts) {
    py::object data = broker_data(query_account(self, query, env, acc_id), "get_all_broker_positions");
    if (!data) return py::none();
    tables.push_back(std::move(data));
  }
  py::list positions;
  for (const py::object& data : tables) append_positions(self, data, rules, positions);
  return std::move(positions);
}

template <const VariantRules& rules>
py::object all_broker_positions_of(py::handle self) {
  return all_broker_positions(self, rules);
}

py::object get_broker_position(py::handle self, py::handle security, py::handle direction) {
  py::object positions = call_method(self, nm.get_all_broker_positions, {});
  // A failed query has written its line already; there is nothing to search.
  if (positions.is_none()) return py::none();
  for (py::handle position : positions) {
    if (equals(get_attr(position, nm.security), security) &&
        equals(get_attr(position, nm.direction), direction)) {
      return py::reinterpret_borrow<py::object>(position);
    }
  }
  return py::none();
}

}  // namespace

void attach_account(const GatewayClasses& classes, MemberSet& members) {
  py::handle futu = classes.futu;
  add_member(members.futu, futu, "get_broker_balance", &get_broker_balance);
  add_member(members.futu, futu, "get_broker_position", &get_broker_position,
             py::arg("security"), py::arg("direction"));
  add_fast_member<&all_broker_positions_of<kSecuritiesRules>>(
      members.futu, "get_all_broker_positions", {"self"});
  add_fast_member<&all_broker_positions_of<kCryptoRules>>(
      members.crypto, "get_all_broker_positions", {"self"});
}

}  // namespace brokerlink
