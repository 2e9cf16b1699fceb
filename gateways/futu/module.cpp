// Module entry: binds names and imports, reads the configuration, makes the three gateway
// classes and attaches their members in the documented order.
#include <pybind11/pybind11.h>

#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

namespace {

// Stored as __module__ of each gateway class. Python's default repr shows it, and pickle imports
// this path to find a class again by name.
constexpr const char* kModuleName = "tarnvek_trader.gateways.futu.brokerlink";

constexpr const char* kCryptoDoc =
    "Futu cryptocurrency spot gateway (OpenCryptoTradeContext).\n"
    "\n"
    "Notes\n"
    "-----\n"
    "- Futu offers no paper trading for crypto: the gateway runs in LIVETRADE mode only.\n"
    "- Prefer tradeable pairs such as CC.BTCUSD or CC.BTCHKD; bare symbols such as CC.BTC may\n"
    "  be quote-only, depending on the account.\n"
    "- Quantities are fractional (floating-point) and are never cast to whole numbers.\n";

// The body dict becomes the namespace of the new class. The members are not in it: they are set
// later, because making a method or property needs the finished class.
py::object make_class(const char* name, py::handle base, const char* doc) {
  py::dict body;
  body[nm.dunder_module] = py::str(kModuleName);
  body[nm.dunder_qualname] = py::str(name);
  body[nm.dunder_doc] = py::str(doc);
  return make_subclass(base, name, body);
}

// With kl_allowed false, KL_ALLOWED is not set here at all, so a lookup on the class goes on to
// its base.
void set_constants(py::handle cls, const char* name, double short_interest_rate, bool kl_allowed) {
  set_attr(cls, nm.NAME, py::str(name));
  set_attr(cls, nm.SHORT_INTEREST_RATE, py::float_(short_interest_rate));
  if (kl_allowed) set_attr(cls, nm.KL_ALLOWED, py::make_tuple("1Day", "1Min"));
  set_attr(cls, nm.TIME_STEP, pf.TIME_STEP);
}

}  // namespace

}  // namespace brokerlink

PYBIND11_MODULE(brokerlink, m) {
  using namespace brokerlink;
  // These two calls come first: make_class and set_constants read nm for every attribute name and
  // pf for the base class and TIME_STEP.
  init_names();
  pyhelpers::bind_imports(bind_imports);

  set_attr(m, "FUTU", pf.FUTU);
  set_attr(m, "FUTUFUTURES", pf.FUTUFUTURES);
  set_attr(m, "FUTUCRYPTO", pf.FUTUCRYPTO);

  // The base has to exist before the other two, which are subclasses of it and inherit what they
  // don't set themselves.
  py::object futu = make_class("FutuGateway", pf.BaseGateway, "Futu Gateway");
  set_constants(futu, "FUTU", 0.0098, true);
  py::object futures = make_class("FutuFuturesGateway", futu, "Futu futures gateway");
  set_constants(futures, "FUTUFUTURES", 0.0, false);
  py::object crypto = make_class("FutuCryptoGateway", futu, kCryptoDoc);
  set_constants(crypto, "FUTUCRYPTO", 0.0, true);

  // The struct only borrows. The three local objects above hold the references while the attach
  // calls run.
  GatewayClasses classes{futu, futures, crypto};
  MemberSet members;
  // The attach calls fill the lists in `members`, and the order of the calls is the order within
  // each list. The lists are applied to the classes by set_members below.
  attach_lifecycle(classes, members);
  attach_market_data(classes, members);
  attach_recent_data(classes, members);
  attach_history(classes, members);
  attach_order_pushes(classes, members);
  attach_placing(classes, members);
  attach_account(classes, members);
  attach_variants(classes, members);
  attach_reconnect(classes, members);
  set_members(futu, members.futu);
  set_members(futures, members.futures);
  set_members(crypto, members.crypto);

  // The classes become visible in the module once their members are set.
  set_attr(m, "FutuGateway", futu);
  set_attr(m, "FutuFuturesGateway", futures);
  set_attr(m, "FutuCryptoGateway", crypto);
  attach_conversions(m);
}
