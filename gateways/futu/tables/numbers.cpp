// Which values count as numbers, and their conversions to shares, doubles and counts.
#include "numbers.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "core/quantity.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

namespace {

constexpr std::int64_t kLargestExactInteger = std::int64_t{1} << 53;

/// Whether len(value) works: lists, tuples, arrays of one or more dimensions, mappings. numpy
/// scalars and 0-d arrays index but have no length.
bool sized(PyObject* value) {
  PySequenceMethods* sq = Py_TYPE(value)->tp_as_sequence;
  PyMappingMethods* mp = Py_TYPE(value)->tp_as_mapping;
  if ((sq == nullptr || sq->sq_length == nullptr) && (mp == nullptr || mp->mp_length == nullptr)) {
    return false;
  }
  if (PyObject_Length(value) >= 0) return true;
  PyErr_Clear();
  return false;
}

[[noreturn]] void raise_not_a_number(py::handle value, const std::string& what) {
  raise(PyExc_TypeError, what + " must be a number, not " + Py_TYPE(value.ptr())->tp_name);
}

/// The value of a float or an integer that a double holds exactly; false for anything else.
bool exact_double(py::handle value, double& out) {
  if (PyFloat_Check(value.ptr())) {
    out = PyFloat_AsDouble(value.ptr());
    return true;
  }
  if (!PyIndex_Check(value.ptr())) return false;
  py::object integer = steal_or_throw(PyNumber_Index(value.ptr()));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v > kLargestExactInteger || v < -kLargestExactInteger) return false;
  out = static_cast<double>(v);
  return true;
}

/// trunc(q * l) of two doubles, on their shortest decimal forms where the product fits.
py::object shares_of_doubles(double q, double l) {
  if (auto shares = core::scale_to_lots(q, l)) return steal_or_throw(PyLong_FromLongLong(*shares));
  py::object product = steal_or_throw(PyFloat_FromDouble(q * l));
  return steal_or_throw(PyNumber_Long(product.ptr()));
}

}  // namespace

bool is_number(py::handle value) {
  PyObject* o = value.ptr();
  if (PyLong_Check(o) || PyFloat_Check(o)) return true;  // int, bool, float, numpy.float64
  if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (nb == nullptr || (nb->nb_index == nullptr && nb->nb_float == nullptr)) return false;
  // A sized object that also converts (an array of one item) is a sequence, not a number.
  return !sized(o);
}

void require_number(py::handle value, const char* argument) {
  if (!is_number(value)) raise_not_a_number(value, argument);
}

py::object number_cell(py::object value, py::handle column) {
  if (!is_number(value)) {
    raise_not_a_number(value, "column " + std::string(py::repr(column)));
  }
  return value;
}

py::object figure_cell(py::object value, py::handle column) {
  if (is_number(value)) return value;
  // Interned on first use and kept; interning never releases the GIL, so the guard is safe.
  static const py::handle absent = intern_kept("N/A");
  if (PyUnicode_Check(value.ptr()) && equals(value, absent)) return value;
  raise(PyExc_TypeError, "column " + std::string(py::repr(column)) + " must be a number or " +
                             "\"N/A\", not " + Py_TYPE(value.ptr())->tp_name);
}

double as_double(py::handle value, const char* what) {
  require_number(value, what);
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object whole_number(py::handle value, const char* argument) {
  require_number(value, argument);
  PyObject* o = value.ptr();
  if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::object>(value);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (PyFloat_Check(o) || nb->nb_int != nullptr || nb->nb_index != nullptr) {
    return steal_or_throw(PyNumber_Long(o));
  }
  py::object as_float = steal_or_throw(PyNumber_Float(o));  // only __float__: through float
  return steal_or_throw(PyNumber_Long(as_float.ptr()));
}

py::object integer_argument(py::handle value, const char* argument) {
  return whole_number(value, argument);
}

std::int64_t periods_argument(py::object& periods) {
  periods = integer_argument(periods, "periods");
  const long long n = PyLong_AsLongLong(periods.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n < 0) raise(PyExc_ValueError, "periods must not be negative, got " + std::to_string(n));
  return static_cast<std::int64_t>(n);
}

py::object shares_of_lots(py::handle quantity, py::handle lot_size) {
  require_number(quantity, "quantity");
  require_number(lot_size, "lot_size");
  const bool q_float = PyFloat_Check(quantity.ptr());
  const bool l_float = PyFloat_Check(lot_size.ptr());
  // Integers multiply exactly.
  if (!q_float && !l_float && PyIndex_Check(quantity.ptr()) && PyIndex_Check(lot_size.ptr())) {
    py::object q = steal_or_throw(PyNumber_Index(quantity.ptr()));
    py::object l = steal_or_throw(PyNumber_Index(lot_size.ptr()));
    return steal_or_throw(PyNumber_Multiply(q.ptr(), l.ptr()));
  }
  // Floats, and integers a double holds, on their shortest decimal forms.
  double q = 0.0;
  double l = 0.0;
  if (exact_double(quantity, q) && exact_double(lot_size, l)) return shares_of_doubles(q, l);
  // Decimal, Fraction and the like with each other or with integers: their own exact product.
  if (!q_float && !l_float) {
    PyObject* product = PyNumber_Multiply(quantity.ptr(), lot_size.ptr());
    if (product != nullptr) {
      py::object owned = py::reinterpret_steal<py::object>(product);
      if (is_number(owned)) return whole_number(owned, "quantity");
    } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
    } else {
      throw py::error_already_set();
    }
  }
  // Mixed kinds that do not multiply with each other (Decimal and float): as doubles.
  return shares_of_doubles(as_double(quantity, "quantity"), as_double(lot_size, "lot_size"));
}

double crypto_step_count_of(double quantity) {
  if (std::isnan(quantity)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
  const double steps = std::isinf(quantity) ? quantity : core::crypto_step_count(quantity);
  if (std::isinf(steps)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  return steps;
}

}  // namespace brokerlink

namespace brokerlink {

namespace {

/// numpy's masked constant and masked arrays: a value that is not there.
bool masked(py::handle value) {
  const char* name = Py_TYPE(value.ptr())->tp_name;
  return std::strcmp(name, "MaskedConstant") == 0 || std::strcmp(name, "MaskedArray") == 0 ||
         std::strcmp(name, "numpy.ma.core.MaskedConstant") == 0;
}

}  // namespace

namespace {

/// Whether a value is a float or a numpy.float64, whose float() is the double it holds.
bool plain_double(PyObject* value) {
  if (PyFloat_CheckExact(value)) return true;
  // numpy's float64 is a float laid out as float; learned by name on first sight, kept.
  static PyTypeObject* float64 = nullptr;
  PyTypeObject* type = Py_TYPE(value);
  if (float64 == nullptr && PyFloat_Check(value) &&
      std::strcmp(type->tp_name, "numpy.float64") == 0 &&
      type->tp_basicsize == sizeof(PyFloatObject)) {
    Py_INCREF(type);
    float64 = type;
  }
  return type == float64;
}

}  // namespace

CellProblem read_fill_cell(py::handle value, bool text_allowed, double& out) {
  if (plain_double(value.ptr())) {
    out = PyFloat_AS_DOUBLE(value.ptr());
    if (!std::isfinite(out)) return CellProblem::not_finite;
    return out < 0.0 ? CellProblem::negative : CellProblem::none;
  }
  if (masked(value)) return CellProblem::not_a_number;
  const bool text = PyUnicode_Check(value.ptr());
  if (!(text && text_allowed) && !is_number(value)) return CellProblem::not_a_number;
  PyObject* as_float = PyNumber_Float(value.ptr());
  if (as_float == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();  // float() refuses it (pandas.NA, ...)
      return CellProblem::not_a_number;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return text ? CellProblem::unreadable : CellProblem::not_finite;
  }
  out = PyFloat_AS_DOUBLE(as_float);
  Py_DECREF(as_float);
  if (!std::isfinite(out)) return CellProblem::not_finite;
  if (out < 0.0) return CellProblem::negative;
  return CellProblem::none;
}

const char* cell_problem_text(CellProblem problem) {
  switch (problem) {
    case CellProblem::none:
      break;
    case CellProblem::not_a_number:
      return "is not a number";
    case CellProblem::unreadable:
      return "is text that is not a number";
    case CellProblem::not_finite:
      return "is not finite";
    case CellProblem::negative:
      return "is negative";
  }
  return "is a number";
}

double fill_cell(py::handle value, py::handle column, bool text_allowed) {
  double out = 0.0;
  const CellProblem problem = read_fill_cell(value, text_allowed, out);
  if (problem == CellProblem::none) return out;
  const std::string what = "column " + std::string(py::repr(column));
  if (problem == CellProblem::not_a_number) raise_not_a_number(value, what);
  raise(PyExc_ValueError, what + " " + cell_problem_text(problem) + ": " +
                              std::string(py::repr(value)));
}

}  // namespace brokerlink
