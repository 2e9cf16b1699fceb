// Keeping the unlock password out of output lines, errors and reprs.
#include "secret.hpp"

#include "names.hpp"
#include "pyutil.hpp"

namespace brokerlink {

namespace {

constexpr int kChainLimit = 32;  // errors followed along __cause__ / __context__

/// str() or repr() of `obj`, or nothing when that fails (then there is no text to show).
py::object text_or_nothing(py::handle obj, bool as_repr) {
  PyObject* text = as_repr ? PyObject_Repr(obj.ptr()) : PyObject_Str(obj.ptr());
  // A failing __str__ or __repr__ leaves its own error pending, which must not reach the next
  // Python call. The null pointer then becomes an empty object, which callers test for.
  if (text == nullptr) PyErr_Clear();
  return py::reinterpret_steal<py::object>(text);
}

/// The error this one was raised from or during, or nothing.
py::object next_in_chain(py::handle error) {
  // Both getters return a new reference, or null with no error set, so an empty object marks the
  // end of the chain.
  if (PyObject* cause = PyException_GetCause(error.ptr())) {
    return py::reinterpret_steal<py::object>(cause);
  }
  return py::reinterpret_steal<py::object>(PyException_GetContext(error.ptr()));
}

/// Masks the str items of `error.args` in place, as far as the error lets them be set.
void mask_arguments(py::handle error, const SecretForms& secret) {
  PyObject* args = PyObject_GetAttr(error.ptr(), nm.args.ptr());
  if (args == nullptr) {
    PyErr_Clear();
    return;
  }
  py::object owned = py::reinterpret_steal<py::object>(args);
  if (!PyTuple_Check(args)) return;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  // Tuples cannot be changed in place, so a second one is filled. With the password "abc", the
  // arguments ("wrong: abc", 5) become ("wrong: ***", 5).
  py::object replaced = steal_or_throw(PyTuple_New(n));
  bool changed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (PyUnicode_Check(item.ptr()) && secret.shown_in(item)) {
      item = secret.masked(item);
      changed = true;
    }
    // PyTuple_SET_ITEM takes over the reference, hence the release().
    PyTuple_SET_ITEM(replaced.ptr(), i, item.release().ptr());
  }
  // An error with nothing to mask keeps its original tuple, and a refused assignment is dropped so
  // that the caller can go on.
  if (changed && PyObject_SetAttr(error.ptr(), nm.args.ptr(), replaced.ptr()) != 0) PyErr_Clear();
}

// Looks at the finished text because an exception may format fields other than args, as OSError
// does.
bool shows(py::handle error, const SecretForms& secret) {
  for (bool as_repr : {false, true}) {
    py::object text = text_or_nothing(error, as_repr);
    if (text && secret.shown_in(text)) return true;
  }
  return false;
}

}  // namespace

// With None or an empty password the list stays empty, so masked() changes nothing and shown_in()
// is false.
SecretForms::SecretForms(py::handle password) {
  if (password.is_none()) return;
  py::object text = text_or_nothing(password, false);
  // An empty form would be found in every text.
  if (!text || PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
  forms_.push_back(text);
  if (!PyUnicode_Check(password.ptr())) return;
  // Inside a repr, special characters appear escaped: a password a\b reads a\\b there, so that
  // spelling is kept as a second form when it differs.
  py::object quoted = text_or_nothing(password, true);
  if (!quoted || PyUnicode_GET_LENGTH(quoted.ptr()) < 2) return;
  py::object inner = steal_or_throw(
      PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - 1));
  if (!equals(inner, text)) forms_.push_back(inner);
}

py::str SecretForms::masked(py::handle text) const {
  auto result = py::reinterpret_borrow<py::str>(text);
  py::str stars("***");
  for (const py::object& form : forms_) {
    // The count of -1 replaces every occurrence.
    result = steal_or_throw<py::str>(PyUnicode_Replace(result.ptr(), form.ptr(), stars.ptr(), -1));
  }
  return result;
}

bool SecretForms::shown_in(py::handle text) const {
  for (const py::object& form : forms_) {
    const int found = PyUnicode_Contains(text.ptr(), form.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return true;
  }
  return false;
}

// Does not return normally: it throws either the same error, masked, or a RuntimeError in its
// place.
void rethrow_without_secret(py::error_already_set& error, py::handle password) {
  const SecretForms secret(password);
  bool still_shown = false;
  py::object current = py::reinterpret_borrow<py::object>(error.value());
  for (int depth = 0; current && depth < kChainLimit; ++depth) {
    // Masking comes before the check, so only text that masking could not reach counts as still
    // shown.
    mask_arguments(current, secret);
    still_shown = still_shown || shows(current, secret);
    current = next_in_chain(current);
  }
  if (!still_shown) throw error;
  // Only the type's name is carried into the new message, none of the old text.
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.value().ptr()));
  raise(PyExc_RuntimeError,
        concat({get_attr(type, nm.dunder_qualname),
                py::str(" raised; its message is withheld because it showed the unlock password")}));
}

py::str gateway_repr(py::handle self) {
  const char* cls = type_name(Py_TYPE(self.ptr()));
  // A missing or non-str name leaves just the class in the repr, and the lookup error is cleared.
  PyObject* name = PyObject_GetAttr(self.ptr(), nm.gateway_name.ptr());
  if (name == nullptr) PyErr_Clear();
  py::object owned = py::reinterpret_steal<py::object>(name);
  if (name == nullptr || !PyUnicode_Check(name)) {
    return steal_or_throw<py::str>(PyUnicode_FromFormat("<%s>", cls));
  }
  return steal_or_throw<py::str>(PyUnicode_FromFormat("<%s %R>", cls, name));
}

py::str handler_repr(py::handle handler) {
  py::object gateway = get_attr(handler, nm.gateway);
  // %R runs the gateway's own repr, so the handler's text contains whatever that gives.
  return steal_or_throw<py::str>(
      PyUnicode_FromFormat("<%s of %R>", type_name(Py_TYPE(handler.ptr())), gateway.ptr()));
}

}  // namespace brokerlink
