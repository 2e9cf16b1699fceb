// The account each trade call names: the trade context's account list, read once and kept per
// gateway, and the account rule of core/accounts applied to it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "core/accounts.hpp"

namespace brokerlink {
namespace py = pybind11;

/// Whether the gateway's trade calls name an account. The securities context keeps accounts of
/// several markets and the futures context paper accounts of several markets (paper accounts
/// are separate per market); the crypto context has one market, so its calls keep the
/// client's default account. GIL must be held.
bool names_accounts(py::handle self);

/// The account a call for one security names.
struct AccountChoice {
  enum class Kind {
    account,         // acc_id holds the account's id (a Python int)
    client_default,  // the code names no market the rule knows: name no account, as before
    none,            // no account of the environment trades the market: reason says so
  };
  Kind kind;
  py::object acc_id;
  py::object reason;  // "no SIMULATE account authorised for US"
};

/// The trade context's account list as one account-list request (`trd_ctx.get_acc_list()`)
/// gave it. GIL must be held for every use, destruction included.
struct AccountList {
  std::vector<py::object> ids;  // acc_id by row, as Python ints
  std::vector<core::AccountEntry> entries;
};

/// The gateway's accounts for the environment `env` (a TrdEnv text). The list is read at the
/// first call that needs it and kept for the gateway until forget_trade_accounts; a read that
/// failed is not kept. Futures calls in real trading keep the client's default account and need
/// no list. GIL must be held for every call.
class TradeAccounts {
 public:
  TradeAccounts(py::handle self, py::handle env);
  /// The broker's message when the list was needed and could not be had; empty otherwise.
  const py::object& failure() const { return failure_; }
  /// The account for a broker security code (a str). Requires no failure.
  AccountChoice for_code(py::handle code) const;

 private:
  core::AccountBook book_;
  std::string env_;
  std::shared_ptr<const AccountList> list_;  // null where the calls keep the default account
  py::object failure_;
};

/// The account a trade call for `code` names in the environment `env`: the gateway's kept
/// list (read if none is kept) and the rule. When the list cannot be had, Kind::none with the
/// broker's message as the reason. GIL must be held.
AccountChoice account_for_code(py::handle self, py::handle env, py::handle code);

/// Drops the gateway's kept account list: the next call that needs it reads it again (after a
/// reconnect, or a refusal naming an account). GIL must be held.
void forget_trade_accounts(py::handle self);

/// Drops the kept list when `answer`, a broker answer (code, data), is a refusal whose message
/// names an account ("ERROR. Nonexisting acc_id 7!", "No one available account!"): the list
/// the gateway chose from may be out of date. GIL must be held.
void forget_trade_accounts_if_refused(py::handle self, py::handle answer);

/// The distinct accounts of the gateway's configured securities, in the order of the
/// securities, each once. Securities whose code names no known market are left out, and so are
/// those whose market has no account; `first_reason` says why the first of those has none.
struct SecurityAccounts {
  std::vector<py::object> acc_ids;
  py::object first_reason;
};
SecurityAccounts accounts_of_securities(py::handle self, const TradeAccounts& accounts);

}  // namespace brokerlink
