// Binding vectorcall arguments to a method's parameters, with Python's binding errors.
#include "fast_method.hpp"

namespace brokerlink {

namespace {

// The type check comes first because PyUnicode_CompareWithASCIIString may only be given a str.
bool is_named(PyObject* keyword, const char* name) {
  return PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

}  // namespace

bool bind_arguments(const MethodParameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  const size_t count = parameters.names.size();
  const char* function = parameters.function;
  // This bound also protects the copy below: `slots` has room for just `count` entries.
  if (nargs < 0 || static_cast<size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                 function, count, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  // Null marks a parameter as not yet bound; the duplicate check and the filling of defaults both
  // rely on it.
  for (size_t i = static_cast<size_t>(nargs); i < count; ++i) slots[i] = nullptr;

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    size_t i = 0;
    while (i < count && !is_named(keyword, parameters.names[i])) ++i;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", function,
                   keyword);
      return false;
    }
    // The slot was filled by position or by an earlier keyword: with names (self, a), two
    // positional arguments plus a=1 end here.
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument %R", function,
                   keyword);
      return false;
    }
    // Vectorcall puts keyword values after the positional ones, in the order of `kwnames`: with
    // nargs 2, the first keyword's value is args[2].
    slots[i] = args[nargs + k];
  }

  for (size_t i = 0; i < count; ++i) {
    if (slots[i] != nullptr) continue;
    if (i < parameters.required) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required argument: '%s'", function,
                   parameters.names[i]);
      return false;
    }
    // `defaults` covers only the optional tail: with required 2, parameter 3 takes defaults[1].
    // The reference stays borrowed.
    slots[i] = parameters.defaults[i - parameters.required];
  }
  return true;
}

std::string signature_line(const MethodParameters& parameters) {
  std::string line = std::string(parameters.function) + "(";
  for (size_t i = 0; i < parameters.names.size(); ++i) {
    if (i > 0) line += ", ";
    line += parameters.names[i];
    if (i >= parameters.required) {
      // A default's repr can run Python code and fail; the error is then thrown, not returned.
      py::str shown = steal_or_throw<py::str>(
          PyObject_Repr(parameters.defaults[i - parameters.required]));
      line += "=" + std::string(utf8_of(shown, "a default's repr"));
    }
  }
  return line + ")";
}

}  // namespace brokerlink
