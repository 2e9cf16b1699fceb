// Small Python helpers shared by every subsystem: calls, attribute access, output lines, errors.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyhelpers.hpp"

namespace brokerlink {
namespace py = pybind11;

using pyhelpers::get_attr;
using pyhelpers::get_attr_or;
using pyhelpers::import_from;
using pyhelpers::intern_kept;
using pyhelpers::make_instance_method;
using pyhelpers::make_subclass;
using pyhelpers::restore_python_error;
using pyhelpers::set_attr;
using pyhelpers::steal_or_throw;

/// The name of `type` without its module (type.__name__ for static types), from the public
/// tp_name.
inline const char* type_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot == nullptr ? type->tp_name : dot + 1;
}

/// obj.<name> (an interned name), or `fallback` when it has no such attribute. GIL must be held.
inline py::object get_attr_or(py::handle obj, py::handle name, py::handle fallback) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

/// obj[key]. GIL must be held.
inline py::object get_item(py::handle obj, py::handle key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}

/// Exact text comparison: whether `candidate` is a str equal to the str `text`; anything that is
/// not a str never matches. GIL must be held.
inline bool same_text(py::handle candidate, py::handle text) {
  PyObject* a = candidate.ptr();
  PyObject* b = text.ptr();
  if (a == b) return true;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
    // An exact str keeps its text in the narrowest kind that holds it: equal texts have equal
    // lengths, kinds and bytes.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
  }
  if (!PyUnicode_Check(a)) return false;
  const int r = PyUnicode_Compare(a, b);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r == 0;
}

/// fn(*args). GIL must be held.
py::object call(py::handle fn, std::initializer_list<py::handle> args);

/// fn(*positional, **dict(zip(kwnames, keyword_values))) through vectorcall; `kwnames` is one
/// of the prebuilt tuples of `kw`. GIL must be held.
py::object call_kw(py::handle fn, std::initializer_list<py::handle> positional, py::handle kwnames,
                   std::initializer_list<py::handle> keyword_values);

/// self.<name>(*args): members reach each other through attribute lookup, so overrides apply.
py::object call_method(py::handle self, py::handle name, std::initializer_list<py::handle> args);

/// self.<name>(**dict(zip(kwnames, keyword_values))), the method called without binding it.
py::object call_method_kw(py::handle self, py::handle name, py::handle kwnames,
                          std::initializer_list<py::handle> keyword_values);

/// Unpacks exactly `n` values from any iterable, raising the ValueError of Python's unpacking
/// (`a, b = value`) otherwise.
std::vector<py::object> unpack(py::handle value, size_t n);

/// unpack(value, N) into an array; an exact tuple of N is read without a vector.
template <size_t N>
std::array<py::object, N> unpack_array(py::handle value) {
  std::array<py::object, N> out;
  if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == Py_ssize_t{N}) {
    for (size_t i = 0; i < N; ++i) {
      out[i] = py::reinterpret_borrow<py::object>(
          PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)));
    }
  } else {
    std::vector<py::object> unpacked = unpack(value, N);
    std::move(unpacked.begin(), unpacked.end(), out.begin());
  }
  return out;
}

/// a == b with Python semantics.
bool equals(py::handle a, py::handle b);

/// str(obj).
py::str text_of(py::handle obj);

/// print(line) on Python's sys.stdout.
void print_line(py::handle line);
void print_line(std::string_view line);

/// Writes "[method](argument) failed: message" (argument and message in their text forms).
void print_failure(std::string_view method, py::handle argument, py::handle message);
/// Writes "[method] failed: message".
void print_failure(std::string_view method, py::handle message);

/// `isinstance(value, cls)`.
bool is_instance(py::handle value, py::handle cls);

/// `part in container`, with the semantics of Python's `in`.
bool contains(py::handle container, py::handle part);

/// The data of a broker answer `(code, data)` when code == RET_OK; otherwise writes the failure
/// line "[method](argument) failed: data" ("[method] failed: data" without an argument) and
/// returns an empty object.
py::object broker_data(py::handle answer, std::string_view method,
                       py::handle argument = py::handle());

/// Concatenates text pieces and Python objects (in their str forms) into one str.
py::str concat(std::initializer_list<py::handle> pieces);

[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
[[noreturn]] void raise(PyObject* exc_type, py::handle message);

/// Raises AssertionError(message) unless the host runs with assertions disabled; the message
/// is only built when the check fails.
template <typename MakeMessage>
inline void check_assertion(bool ok, MakeMessage&& make_message);

/// Raises TypeError naming `argument` unless `value` is an instance of `type` (`described` as,
/// e.g., "a list").
void require_instance(py::handle value, PyTypeObject* type, const char* argument,
                      const char* described);

/// UTF-8 view of a str (valid while the str lives); TypeError naming `what` for other types.
std::string_view utf8_of(py::handle text, const char* what);

/// The host's current local date-time (datetime.datetime.now(), looked up at each call so a
/// frozen test clock applies).
py::object local_now();
/// The day of a date or date-time as its proleptic ordinal (its toordinal()).
std::int64_t day_of(py::handle moment);
/// The ordinal of the host's local date (of local_now()).
std::int64_t local_day();
/// The same read from the host's clock as datetime.now() reads it, while the datetime module's
/// class is the standard one; nothing when another class (a test's clock) must be asked.
std::optional<std::int64_t> standard_clock_day();

}  // namespace brokerlink

#include "imports.hpp"

namespace brokerlink {

template <typename MakeMessage>
inline void check_assertion(bool ok, MakeMessage&& make_message) {
  if (ok || !pf.assertions) return;
  raise(PyExc_AssertionError, make_message());
}

}  // namespace brokerlink
