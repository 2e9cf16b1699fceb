// Keeping the unlock password out of output lines, errors and reprs.
#include "secret.hpp"

#include <unordered_set>
#include <vector>

#include "names.hpp"
#include "pyutil.hpp"

namespace brokerlink {

namespace {

constexpr size_t kErrorLimit = 1024;  // errors checked through chains and groups
constexpr int kDepthLimit = 16;      // containers followed inside an argument

/// str() or repr() of `obj`, or nothing when that fails (then there is no text to show).
py::object text_or_nothing(py::handle obj, bool as_repr) {
  PyObject* text = as_repr ? PyObject_Repr(obj.ptr()) : PyObject_Str(obj.ptr());
  if (text == nullptr) PyErr_Clear();
  return py::reinterpret_steal<py::object>(text);
}

bool shows(py::handle obj, const SecretForms& secret) {
  for (bool as_repr : {false, true}) {
    py::object text = text_or_nothing(obj, as_repr);
    if (text && PyUnicode_Check(text.ptr()) && secret.shown_in(text)) return true;
  }
  return false;
}

/// `value` without the password: a str masked, a tuple, list or dict rebuilt from masked items,
/// anything else that shows the password replaced by its masked text; nothing when unchanged.
py::object masked_value(py::handle value, const SecretForms& secret, int depth) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) {
    return secret.shown_in(value) ? py::object(secret.masked(value)) : py::object();
  }
  if (depth < kDepthLimit && (PyTuple_CheckExact(v) || PyList_CheckExact(v))) {
    py::list items = py::reinterpret_steal<py::list>(steal_or_throw(PySequence_List(v)).release());
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      py::object item = masked_value(PyList_GET_ITEM(items.ptr(), i), secret, depth + 1);
      if (!item) continue;
      if (PyList_SetItem(items.ptr(), i, item.release().ptr()) != 0) throw py::error_already_set();
      changed = true;
    }
    if (!changed) return py::object();
    if (PyList_CheckExact(v)) return std::move(items);
    return steal_or_throw(PyList_AsTuple(items.ptr()));
  }
  if (depth < kDepthLimit && PyDict_CheckExact(v)) {
    py::dict rebuilt;
    bool changed = false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &key, &item)) {
      py::object new_key = masked_value(key, secret, depth + 1);
      py::object new_item = masked_value(item, secret, depth + 1);
      changed = changed || new_key || new_item;
      rebuilt[new_key ? new_key : py::handle(key)] = new_item ? new_item : py::handle(item);
    }
    return changed ? py::object(std::move(rebuilt)) : py::object();
  }
  if (!shows(value, secret)) return py::object();
  py::object text = text_or_nothing(value, false);
  if (!text || !PyUnicode_Check(text.ptr())) return py::str("***");
  return secret.masked(text);
}

/// Sets error.<attr> to its masked value, as far as the error lets it be set.
void mask_attribute(py::handle error, py::handle attr, const SecretForms& secret) {
  PyObject* value = PyObject_GetAttr(error.ptr(), attr.ptr());
  if (value == nullptr) {
    PyErr_Clear();
    return;
  }
  py::object owned = py::reinterpret_steal<py::object>(value);
  if (value == Py_None) return;
  py::object masked = masked_value(owned, secret, 0);
  if (masked && PyObject_SetAttr(error.ptr(), attr.ptr(), masked.ptr()) != 0) PyErr_Clear();
}

/// Masks every text an error carries of its own: its arguments (nested ones too), its notes,
/// and the attributes a report shows (OSError and SyntaxError file names, a SyntaxError's
/// text, a UnicodeError's reason, an ImportError's name and path).
void mask_error(py::handle error, const SecretForms& secret) {
  for (py::handle attr : {nm.args, nm.dunder_notes, nm.filename, nm.filename2, nm.text, nm.msg,
                          nm.reason, nm.name, nm.path}) {
    mask_attribute(error, attr, secret);
  }
}

/// The errors reachable from one: its cause, its context and, for an exception group, its
/// members.
std::vector<py::object> linked_errors(py::handle error) {
  std::vector<py::object> linked;
  if (PyObject* cause = PyException_GetCause(error.ptr())) {
    linked.push_back(py::reinterpret_steal<py::object>(cause));
  }
  if (PyObject* context = PyException_GetContext(error.ptr())) {
    linked.push_back(py::reinterpret_steal<py::object>(context));
  }
  PyObject* members = PyObject_GetAttr(error.ptr(), nm.exceptions.ptr());
  if (members == nullptr) {
    PyErr_Clear();
  } else {
    py::object owned = py::reinterpret_steal<py::object>(members);
    if (PyTuple_Check(members)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i) {
        PyObject* member = PyTuple_GET_ITEM(members, i);
        if (PyExceptionInstance_Check(member)) {
          linked.push_back(py::reinterpret_borrow<py::object>(member));
        }
      }
    }
  }
  return linked;
}

/// Whether the report Python prints for the error (traceback.format_exception: every message,
/// note, chained error and group member) shows the password.
bool report_shows(py::handle error, const SecretForms& secret) {
  PyObject* module = PyImport_ImportModule("traceback");
  if (module == nullptr) throw py::error_already_set();
  py::object traceback = py::reinterpret_steal<py::object>(module);
  py::object format = get_attr(traceback, nm.format_exception);
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
  PyObject* frames = PyException_GetTraceback(error.ptr());
  py::object tb = frames ? py::reinterpret_steal<py::object>(frames) : py::none();
  PyObject* lines = PyObject_CallFunctionObjArgs(format.ptr(), type.ptr(), error.ptr(), tb.ptr(),
                                                 nullptr);
  if (lines == nullptr) {
    PyErr_Clear();
    return true;  // a report that cannot be made cannot be checked: withhold it
  }
  py::object owned = py::reinterpret_steal<py::object>(lines);
  py::object joined = steal_or_throw(PyUnicode_Join(py::str("").ptr(), lines));
  return secret.shown_in(joined);
}

}  // namespace

SecretForms::SecretForms(py::handle password) {
  if (password.is_none()) return;
  py::object text = text_or_nothing(password, false);
  if (!text || PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
  forms_.push_back(text);
  if (!PyUnicode_Check(password.ptr())) return;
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

void rethrow_without_secret(py::error_already_set& error, py::handle password) {
  const SecretForms secret(password);
  if (secret.empty()) throw error;  // no password: nothing to withhold
  std::vector<py::object> pending{py::reinterpret_borrow<py::object>(error.value())};
  std::unordered_set<PyObject*> seen;  // each kept alive by the error that links to it
  bool unchecked = false;
  while (!pending.empty()) {
    py::object current = std::move(pending.back());
    pending.pop_back();
    if (seen.count(current.ptr()) != 0) continue;
    if (seen.size() == kErrorLimit) {
      unchecked = true;  // more errors than are checked: none of them passes on
      break;
    }
    seen.insert(current.ptr());
    mask_error(current, secret);
    for (py::object& next : linked_errors(current)) pending.push_back(std::move(next));
  }
  if (!unchecked && !report_shows(error.value(), secret)) throw error;
  // A text made by the error itself (its own __str__, a group's message), or errors past the
  // checked ones: withheld, and detached from the errors it was raised from or during.
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.value().ptr()));
  py::str message = concat(
      {get_attr(type, nm.dunder_qualname),
       py::str(unchecked ? " raised; its message is withheld because it links more errors than "
                           "are checked for the unlock password"
                         : " raised; its message is withheld because it showed the unlock "
                           "password")});
  PyObject* withheld = PyObject_CallOneArg(PyExc_RuntimeError, message.ptr());
  if (withheld == nullptr) throw py::error_already_set();
  Py_INCREF(PyExc_RuntimeError);
  PyErr_Restore(PyExc_RuntimeError, withheld, nullptr);
  throw py::error_already_set();
}

void report_without_secret(py::error_already_set& error, py::handle password, const char* where) {
  try {
    rethrow_without_secret(error, password);
  } catch (py::error_already_set& masked) {
    masked.discard_as_unraisable(where);
  }
}

py::str gateway_repr(py::handle self) {
  const char* cls = type_name(Py_TYPE(self.ptr()));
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
  return steal_or_throw<py::str>(
      PyUnicode_FromFormat("<%s of %R>", type_name(Py_TYPE(handler.ptr())), gateway.ptr()));
}

}  // namespace brokerlink
