// Conversions between the framework's values and the broker's.
#pragma once

#include <pybind11/pybind11.h>

#include "core/order_progress.hpp"

namespace brokerlink {
namespace py = pybind11;

/// Framework Direction -> broker TrdSide; ValueError for any other direction.
py::object convert_direction_tk2futu(py::handle direction);
/// Framework TradeMode -> broker TrdEnv; ValueError for any other mode.
py::object convert_trade_mode_tk2futu(py::handle trade_mode);
/// What a broker OrderStatus tells: the framework status, how far the order has come, and
/// whether it rolls a fill back. The one table of broker statuses.
struct BrokerStatus {
  py::handle framework;
  core::Stage stage;
  bool rollback;
};
/// The row of a broker status; null for a status the table does not know.
const BrokerStatus* broker_status_of(py::handle status);
/// Broker OrderStatus text -> framework order status; ValueError for an unknown status.
py::object convert_orderstatus_futu2tk(py::handle status);
/// The configured bar interval: its data-field name (get_kline_dfield_from_seconds of
/// TIME_STEP // 1000 seconds) and the broker SubType member of that name (AttributeError when
/// SubType has none). Read at each call, so a changed TIME_STEP applies.
struct BarInterval {
  py::object dfield;
  py::object sub_type;
};
BarInterval configured_bar_interval();
/// The dated broker code of a Hong Kong futures main contract.
py::object get_hk_futures_code(py::handle security);

}  // namespace brokerlink
