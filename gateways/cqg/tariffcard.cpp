// CQGFees: the fee model of deals executed through a CQG connection, a flat commission per
// filled unit and no other fee.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <iterator>

#include "pyhelpers.hpp"

namespace tariffcard {
namespace py = pybind11;
using namespace pyhelpers;

namespace {

constexpr double kCommissionPerUnit = 1.92;

/// Refuses what multiplies without being a number: a sequence would be repeated or, as an
/// array, charged item by item. Text, bytes and None fail the multiplication anyway; they are
/// named here the same way.
void require_quantity(py::handle quantity) {
  PyObject* q = quantity.ptr();
  if (PyLong_Check(q) || PyFloat_Check(q)) return;
  const bool text_or_none =
      PyUnicode_Check(q) || PyBytes_Check(q) || PyByteArray_Check(q) || q == Py_None;
  if (!text_or_none) {
    if (PyObject_Length(q) < 0) {  // no length: a number, or something the product refuses
      PyErr_Clear();
      return;
    }
  }
  PyErr_Format(PyExc_TypeError, "filled_quantity must be a number, not %s", Py_TYPE(q)->tp_name);
  throw py::error_already_set();
}

/// Fee fields in the order they are stored.
constexpr const char* kFeeFields[] = {"commissions",     "platform_fees", "system_fees",
                                      "settlement_fees", "stamp_fees",    "trade_fees",
                                      "transaction_fees", "total_fees"};
constexpr size_t kFeeCount = std::size(kFeeFields);
constexpr size_t kTotal = kFeeCount - 1;  // total_fees, after the commission and six zero fees

/// Names interned once at load; kept for the life of the process.
struct Names {
  py::handle filled_quantity;
  py::handle fields[kFeeCount];
  py::handle rate;  // 1.92
  py::handle zero;  // the integer 0
};
Names nm;

void init_names() {
  nm.filled_quantity = intern_kept("filled_quantity");
  for (size_t i = 0; i < kFeeCount; ++i) nm.fields[i] = intern_kept(kFeeFields[i]);
  nm.rate = py::float_(kCommissionPerUnit).release();
  nm.zero = py::int_(0).release();
}

/// CQGFees.__init__(self, *deals): every deal is read before any field is stored, so a deal
/// that fails leaves the instance without fee fields.
void init(py::handle self, PyObject* const* deals, Py_ssize_t count) {
  py::object commissions = py::reinterpret_borrow<py::object>(nm.zero);
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object quantity = steal_or_throw(PyObject_GetAttr(deals[i], nm.filled_quantity.ptr()));
    require_quantity(quantity);
    py::object charge = steal_or_throw(PyNumber_Multiply(nm.rate.ptr(), quantity.ptr()));
    commissions = steal_or_throw(PyNumber_Add(commissions.ptr(), charge.ptr()));
  }
  // The six other fees are the integer 0 and take part in the total, left to right.
  py::object total = commissions;
  for (size_t i = 1; i < kTotal; ++i) {
    total = steal_or_throw(PyNumber_Add(total.ptr(), nm.zero.ptr()));
  }

  for (size_t i = 0; i < kFeeCount; ++i) {
    PyObject* value = i == 0 ? commissions.ptr() : i == kTotal ? total.ptr() : nm.zero.ptr();
    if (PyObject_SetAttr(self.ptr(), nm.fields[i].ptr(), value) != 0) {
      throw py::error_already_set();
    }
  }
}

/// The C entry of __init__, bound as an instance method: args[0] is the instance.
PyObject* init_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_SetString(PyExc_TypeError, "CQGFees.__init__() takes no keyword arguments");
    return nullptr;
  }
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "CQGFees.__init__() needs the instance");
    return nullptr;
  }
  try {
    init(args[0], args + 1, nargs - 1);
  } catch (...) {
    restore_python_error();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef init_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&init_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "__init__($self, /, *deals)\n--\n\nComputes the fees of `deals` (framework Deal records)."};

}  // namespace

}  // namespace tariffcard

PYBIND11_MODULE(tariffcard, m) {
  using namespace tariffcard;
  init_names();
  py::object base_fees;
  bind_imports([&] {
    // Deal is bound only so that loading fails without it, as the constructor's annotation would.
    import_from("tarnvek_trader.core.deal", "Deal");
    base_fees = import_from("tarnvek_trader.gateways.base_gateway", "BaseFees");
  });

  py::dict body;
  body["__module__"] = py::str("tarnvek_trader.gateways.cqg.tariffcard");
  body["__qualname__"] = py::str("CQGFees");
  body["__doc__"] = py::str("CQG fee model");
  py::object cls = make_subclass(base_fees, "CQGFees", body);
  set_attr(cls, "__init__", make_instance_method(&init_def, py::handle()));
  set_attr(m, "CQGFees", cls);
}
