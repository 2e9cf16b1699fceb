// Gateway construction shared by the three classes.
#pragma once

#include <pybind11/pybind11.h>

namespace brokerlink {
namespace py = pybind11;

/// Whether the constructor's named options reach BaseGateway (the futures class withholds them).
enum class BaseOptions { passed, withheld };
/// Which accounts the trade context keeps: those of every market (the securities context, whose
/// calls name their account), or those the context's own market gives.
enum class KeptAccounts { every_market, own_market };

/// What differs between the three constructors.
struct ConstructionPlan {
  py::handle entry;          // the class's configuration entry (None when absent)
  py::handle trade_context;  // OpenSecTradeContext, OpenFutureTradeContext or OpenCryptoTradeContext
  BaseOptions base_options;
  KeptAccounts kept_accounts;
};

/// TypeError naming `securities` (not a list) or `gateway_name` (not a str).
void check_constructor_arguments(py::handle securities, py::handle gateway_name);

/// Construction after the argument check: the base initialiser, the attributes, the password,
/// then the quote context (connected and subscribed) and the trade context (connected). Contexts
/// opened here are closed again if a later step fails, and the original error reaches the
/// caller. GIL must be held.
void construct(py::handle self, py::handle securities, py::handle gateway_name, py::handle start,
               py::handle end, py::handle fees, const py::kwargs& options,
               const ConstructionPlan& plan);

}  // namespace brokerlink
