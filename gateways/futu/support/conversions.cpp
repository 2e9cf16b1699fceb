// Conversions between the framework's values and the broker's: directions, trade modes, order
// statuses and Hong Kong futures codes.
#include "conversions.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/codes.hpp"
#include "imports.hpp"
#include "members.hpp"
#include "names.hpp"
#include "pyutil.hpp"

namespace brokerlink {

namespace {

/// Broker status -> framework status, stage and rollback, in the order the statuses are tested.
/// Filled at load; its handles are strong references never released, like every table the
/// module builds at load, so nothing is freed after the interpreter is gone.
std::vector<std::pair<py::handle, BrokerStatus>> status_rows;
/// The row index of each status as a dict for exact-str statuses, where dict lookup and ==
/// agree.
py::handle status_by_text;

void build_status_table() {
  using core::Stage;
  const struct {
    const char* name;
    py::handle framework;
    Stage stage;
    bool rollback;
  } rows[] = {
      {"NONE", pf.TK_UNKNOWN, Stage::working, false},
      {"UNSUBMITTED", pf.TK_UNKNOWN, Stage::working, false},
      {"WAITING_SUBMIT", pf.TK_UNKNOWN, Stage::working, false},
      {"SUBMITTING", pf.TK_UNKNOWN, Stage::working, false},  // not yet accepted
      {"DISABLED", pf.TK_UNKNOWN, Stage::working, false},
      {"DELETED", pf.TK_UNKNOWN, Stage::final, false},
      {"SUBMITTED", pf.TK_SUBMITTED, Stage::working, false},
      {"FILLED_ALL", pf.TK_FILLED, Stage::final, false},
      {"FILLED_PART", pf.TK_PART_FILLED, Stage::working, false},
      {"CANCELLED_ALL", pf.TK_CANCELLED, Stage::final, false},
      {"CANCELLED_PART", pf.TK_CANCELLED, Stage::final, false},
      // A cancellation under way counts as cancelled, though fills may still come.
      {"CANCELLING_PART", pf.TK_CANCELLED, Stage::cancelling, false},
      {"CANCELLING_ALL", pf.TK_CANCELLED, Stage::cancelling, false},
      {"FILL_CANCELLED", pf.TK_CANCELLED, Stage::cancelling, true},  // a fill rolled back
      {"SUBMIT_FAILED", pf.TK_FAILED, Stage::final, false},
      {"TIMEOUT", pf.TK_FAILED, Stage::working, false},
      {"FAILED", pf.TK_FAILED, Stage::final, false},
  };
  PyObject* by_text = PyDict_New();
  if (by_text == nullptr) throw py::error_already_set();
  bool all_text = true;
  for (const auto& row : rows) {
    py::object broker = get_attr_or(pf.OrderStatus, row.name, py::none());
    // Older clients lack the last two cancellation statuses; they cannot send them either.
    if (broker.is_none()) continue;
    if (!PyUnicode_CheckExact(broker.ptr())) all_text = false;
    if (!PyDict_Contains(by_text, broker.ptr())) {
      py::int_ index(status_rows.size());
      if (PyDict_SetItem(by_text, broker.ptr(), index.ptr()) != 0) throw py::error_already_set();
    }
    status_rows.emplace_back(broker.release(), BrokerStatus{row.framework, row.stage, row.rollback});
  }
  if (all_text) {
    status_by_text = by_text;  // kept for the life of the process
  } else {
    Py_DECREF(by_text);
  }
}

}  // namespace

py::object convert_direction_tk2futu(py::handle direction) {
  if (equals(direction, pf.Direction_SHORT)) return py::reinterpret_borrow<py::object>(pf.TrdSide_SELL);
  if (equals(direction, pf.Direction_LONG)) return py::reinterpret_borrow<py::object>(pf.TrdSide_BUY);
  raise(PyExc_ValueError, concat({py::str("Direction "), direction, py::str(" is not supported.")}));
}

py::object convert_trade_mode_tk2futu(py::handle trade_mode) {
  if (equals(trade_mode, pf.TradeMode_SIMULATE)) {
    return py::reinterpret_borrow<py::object>(pf.TrdEnv_SIMULATE);
  }
  if (equals(trade_mode, pf.TradeMode_LIVETRADE)) {
    return py::reinterpret_borrow<py::object>(pf.TrdEnv_REAL);
  }
  raise(PyExc_ValueError, concat({py::str("TradeMode "), trade_mode, py::str(" is not supported.")}));
}

const BrokerStatus* broker_status_of(py::handle status) {
  if (status_by_text && PyUnicode_CheckExact(status.ptr())) {
    PyObject* index = PyDict_GetItemWithError(status_by_text.ptr(), status.ptr());
    if (index != nullptr) return &status_rows[PyLong_AsSize_t(index)].second;
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  for (const auto& [broker, row] : status_rows) {
    if (equals(status, broker)) return &row;
  }
  return nullptr;
}

py::object convert_orderstatus_futu2tk(py::handle status) {
  if (const BrokerStatus* row = broker_status_of(status)) {
    return py::reinterpret_borrow<py::object>(row->framework);
  }
  raise(PyExc_ValueError,
        concat({py::str("Order status "), status, py::str(" is not recognized.")}));
}

BarInterval configured_bar_interval() {
  py::object seconds =
      steal_or_throw(PyNumber_FloorDivide(pf.TIME_STEP.ptr(), py::int_(1000).ptr()));
  py::object dfield = call(pf.get_kline_dfield_from_seconds, {seconds});
  py::object sub_type = get_attr(pf.SubType, dfield);
  return {std::move(dfield), std::move(sub_type)};
}

py::object get_hk_futures_code(py::handle security) {
  py::object code = get_attr(security, nm.code);
  py::object expiry = get_attr(security, nm.expiry_date);
  std::string resolved =
      core::resolve_main_contract(utf8_of(code, "code"), utf8_of(expiry, "expiry_date"));
  return py::str(resolved);
}

void attach_conversions(py::module_& m) {
  build_status_table();
  m.def("convert_direction_tk2futu", &convert_direction_tk2futu, py::arg("direction"));
  m.def("convert_trade_mode_tk2futu", &convert_trade_mode_tk2futu, py::arg("trade_mode"));
  m.def("convert_orderstatus_futu2tk", &convert_orderstatus_futu2tk, py::arg("status"));
  m.def("get_hk_futures_code", &get_hk_futures_code, py::arg("security"));
}

}  // namespace brokerlink
