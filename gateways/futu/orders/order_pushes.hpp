// Order and deal pushes in, for the securities and crypto gateways, and what placing shares
// with them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "order_records.hpp"

namespace brokerlink {
namespace py = pybind11;

/// The code prefix of Hong Kong securities ("HK."), interned for the life of the process.
py::handle hk_prefix();

/// A framework Stock with "HK." in its code: counted in board lots by the framework.
bool in_board_lots(py::handle security);

/// Applies, oldest first and through the gateway's own methods, the pushes held for `key`,
/// including those held while doing so; then the id is known. A failing push does not keep the
/// later ones from being applied: its error is reported as Python reports errors nobody can
/// catch (sys.unraisablehook), since its caller is not the push's. Errors that are not
/// Exceptions (KeyboardInterrupt, ...) are raised once every push is applied.
void apply_held_pushes(py::handle self, OrderRecords& records, const std::string& key);

}  // namespace brokerlink
