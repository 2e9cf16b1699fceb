// The account each securities call names: the trade context's account list, read once per
// call, and the account rule of core/accounts applied to it.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "core/accounts.hpp"

namespace brokerlink {
namespace py = pybind11;

/// Whether the gateway's trade calls name an account. Only the securities trade context keeps
/// accounts of several markets (paper accounts are separate per market); the futures and crypto
/// contexts fix their market themselves, so their calls keep the client's default account.
/// GIL must be held.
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

/// The trade context's accounts as one account-list request (`trd_ctx.get_acc_list()`) gave
/// them, for the environment `env` (a TrdEnv text). GIL must be held for every call.
class TradeAccounts {
 public:
  TradeAccounts(py::handle self, py::handle env);
  /// The broker's message when the request failed; empty (false) otherwise.
  const py::object& failure() const { return failure_; }
  /// The account for a broker security code (a str). Requires a request that succeeded.
  AccountChoice for_code(py::handle code) const;

 private:
  py::object env_;
  py::object failure_;
  std::vector<py::object> ids_;  // acc_id by row, as Python ints
  std::vector<core::AccountEntry> entries_;
};

/// The distinct accounts of the gateway's configured securities, in the order of the
/// securities, each once. Securities whose code names no known market are left out, and so are
/// those whose market has no account; `first_reason` says why the first of those has none.
struct SecurityAccounts {
  std::vector<py::object> acc_ids;
  py::object first_reason;
};
SecurityAccounts accounts_of_securities(py::handle self, const TradeAccounts& accounts);

}  // namespace brokerlink
