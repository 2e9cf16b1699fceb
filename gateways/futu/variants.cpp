// The futures and crypto gateways' own constructors, and the crypto trade mode.
#include "lifecycle.hpp"
#include "members.hpp"
#include "names.hpp"
#include "platform.hpp"
#include "pyutil.hpp"

namespace brokerlink {

namespace {

void init_futures(py::handle self, py::handle securities, py::handle gateway_name,
                  py::handle start, py::handle end, py::handle fees, const py::kwargs& options) {
  check_constructor_arguments(securities, gateway_name);
  construct(self, securities, gateway_name, start, end, fees, options,
            ConstructionPlan{pf.FUTUFUTURES, pf.OpenFutureTradeContext, false, false});
}

void init_crypto(py::handle self, py::handle securities, py::handle gateway_name, py::handle start,
                 py::handle end, py::handle fees, const py::kwargs& options) {
  check_constructor_arguments(securities, gateway_name);
  if (pf.FUTUCRYPTO.is_none()) {
    raise(PyExc_ValueError,
          "GATEWAYS['Futucrypto'] is missing; add FUTUCRYPTO_GATEWAY to tarnvek_trader_config.");
  }
  construct(self, securities, gateway_name, start, end, fees, options,
            ConstructionPlan{pf.FUTUCRYPTO, pf.OpenCryptoTradeContext, true, false});
}

py::object crypto_trade_mode_get(py::handle self) { return get_attr(self, nm._trade_mode); }

void crypto_trade_mode_set(py::handle self, py::handle mode) {
  if (!equals(mode, pf.TradeMode_LIVETRADE)) {
    raise(PyExc_ValueError,
          concat({py::str("FutuCryptoGateway only supports `LIVETRADE` mode (Futu crypto has no "
                          "paper trading); got "),
                  mode, py::str(".")}));
  }
  set_attr(self, nm._trade_mode, mode);
  set_attr(self, nm.futu_trd_env, pf.TrdEnv_REAL);
}

template <typename Init>
py::object make_constructor(const char* qualified_name, Init init, py::handle fees_default) {
  return make_init(py::cpp_function(
      init, py::name(qualified_name), py::arg("self"), py::arg("securities"),
      py::arg("gateway_name"), py::arg("start") = py::none(), py::arg("end") = py::none(),
      py::arg("fees") = py::reinterpret_borrow<py::object>(fees_default)));
}

}  // namespace

void attach_variants(const GatewayClasses&, MemberSet& members) {
  members.futures.emplace_back(
      "__init__", make_constructor("FutuFuturesGateway.__init__", &init_futures, pf.BaseFees));
  members.crypto.emplace_back(
      "__init__", make_constructor("FutuCryptoGateway.__init__", &init_crypto, pf.FutuFeesCrypto));
  members.crypto.emplace_back(
      "trade_mode",
      make_property(py::cpp_function(&crypto_trade_mode_get, py::name("trade_mode")),
                    py::cpp_function(&crypto_trade_mode_set, py::name("trade_mode"))));
}

}  // namespace brokerlink
