// The futures and crypto gateways' own constructors, and the crypto trade mode.
#include "lifecycle.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

namespace {

// Builds the futures and crypto gateways by validating arguments and handing a shared construct
// routine a plan that differs in gateway settings, trade context class and whether base options
// are passed or withheld. attach_variants installs these constructors on the member sets, and
// gives crypto a trade_mode property that reuses the FutuGateway getter with a stricter setter.
void init_futures(py::handle self, py::handle securities, py::handle gateway_name,
                  py::handle start, py::handle end, py::handle fees, const py::kwargs& options) {
  check_constructor_arguments(securities, gateway_name);
  construct(self, securities, gateway_name, start, end, fees, options,
            ConstructionPlan{pf.FUTUFUTURES, pf.OpenFutureTradeContext, BaseOptions::withheld,
                             KeptAccounts::own_market});
}

void init_crypto(py::handle self, py::handle securities, py::handle gateway_name, py::handle start,
                 py::handle end, py::handle fees, const py::kwargs& options) {
  check_constructor_arguments(securities, gateway_name);
  // The settings entry can be None, so this stops before construct runs and names the missing
  // config key.
  if (pf.FUTUCRYPTO.is_none()) {
    raise(PyExc_ValueError,
          "GATEWAYS['Futucrypto'] is missing; add FUTUCRYPTO_GATEWAY to tarnvek_trader_config.");
  }
  construct(self, securities, gateway_name, start, end, fees, options,
            ConstructionPlan{pf.FUTUCRYPTO, pf.OpenCryptoTradeContext, BaseOptions::passed,
                             KeptAccounts::own_market});
}

void crypto_trade_mode_set(py::handle self, py::handle mode) {
  // Checking before either write means a rejected mode leaves both _trade_mode and futu_trd_env as
  // they were.
  if (!equals(mode, pf.TradeMode_LIVETRADE)) {
    raise(PyExc_ValueError,
          concat({py::str("FutuCryptoGateway only supports `LIVETRADE` mode (Futu crypto has no "
                          "paper trading); got "),
                  mode, py::str(".")}));
  }
  set_attr(self, nm._trade_mode, mode);
  set_attr(self, nm.futu_trd_env, pf.TrdEnv_REAL);
}

}  // namespace

void attach_variants(const GatewayClasses&, MemberSet& members) {
  add_member(members.futures, "__init__",
             make_constructor("FutuFuturesGateway.__init__", &init_futures, pf.BaseFees));
  add_member(members.crypto, "__init__",
             make_constructor("FutuCryptoGateway.__init__", &init_crypto, pf.FutuFeesCrypto));
  // FutuGateway's trade_mode with the crypto setter, as `@FutuGateway.trade_mode.setter` would.
  py::object trade_mode = made_member(members.futu, "trade_mode");
  if (!trade_mode) raise(PyExc_SystemError, "brokerlink: FutuGateway.trade_mode was not made");
  add_member(members.crypto, "trade_mode",
             as_field_property(
                 call(get_attr(trade_mode, py::str("setter")),
                      {py::cpp_function(&crypto_trade_mode_set, py::name("trade_mode"))}),
                 nm._trade_mode));
}

}  // namespace brokerlink
