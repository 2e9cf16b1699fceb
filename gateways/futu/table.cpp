// Table reads with the meaning of `table[column][row]`, and a proven-equal DataFrame fast path.
#include "table.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "pyutil.hpp"

namespace brokerlink {

namespace {

/// Types and dtypes recognised on first sight, by name and module, so pandas is never imported.
/// Strong references, kept for the life of the process. Touched only with the GIL held.
struct KnownTypes {
  PyTypeObject* data_frame = nullptr;
  PyTypeObject* range_index = nullptr;
  PyTypeObject* ndarray = nullptr;
  std::vector<PyTypeObject*> string_arrays;
  std::vector<PyObject*> plain_dtypes;  // numpy dtypes of kind b, i, u, f or O seen so far
  py::handle names[8];
};
KnownTypes known;

enum : size_t { kColumns, kMgr, kIndex, kStart, kStep, kGetLoc, kIgetValues, kDtype };

py::handle name(size_t i) {
  static const char* const texts[] = {"columns", "_mgr",       "index", "start",
                                      "step",    "get_loc",    "iget_values", "dtype"};
  if (!known.names[i]) {
    PyObject* s = PyUnicode_InternFromString(texts[i]);
    if (s == nullptr) throw py::error_already_set();
    known.names[i] = s;
  }
  return known.names[i];
}

/// Whether `type` is named `type_name` and defined in the package `package` or below it.
bool type_is(PyTypeObject* type, const char* type_name, const char* package) {
  if (std::strcmp(_PyType_Name(type), type_name) != 0) return false;
  // Heap types keep their module in __module__; static types (numpy's) in tp_name.
  std::string module;
  PyObject* attr = PyDict_GetItemString(type->tp_dict, "__module__");
  if (attr != nullptr && PyUnicode_Check(attr)) {
    const char* text = PyUnicode_AsUTF8(attr);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    module = text;
  } else {
    const char* dot = std::strrchr(type->tp_name, '.');
    if (dot == nullptr) return false;
    module.assign(type->tp_name, static_cast<size_t>(dot - type->tp_name));
  }
  const char* text = module.c_str();
  const size_t n = std::strlen(package);
  return std::strncmp(text, package, n) == 0 && (text[n] == '\0' || text[n] == '.');
}

/// Whether `type` is `slot`, learning it by name on first sight.
bool is_known(PyTypeObject* type, PyTypeObject*& slot, const char* type_name,
              const char* package) {
  if (slot != nullptr) return type == slot;
  if (!type_is(type, type_name, package)) return false;
  Py_INCREF(type);
  slot = type;
  return true;
}

bool is_string_array(PyTypeObject* type) {
  for (PyTypeObject* t : known.string_arrays) {
    if (t == type) return true;
  }
  // pandas' string arrays return, per item, what a string Series returns.
  for (const char* n : {"StringArray", "ArrowStringArray", "ArrowStringArrayNumpySemantics"}) {
    if (type_is(type, n, "pandas")) {
      Py_INCREF(type);
      known.string_arrays.push_back(type);
      return true;
    }
  }
  return false;
}

/// Whether items of a numpy array are what the Series returns: bool, int, uint, float, object.
bool is_plain_ndarray(py::handle array) {
  if (!is_known(Py_TYPE(array.ptr()), known.ndarray, "ndarray", "numpy")) return false;
  PyObject* dtype = PyObject_GetAttr(array.ptr(), name(kDtype).ptr());
  if (dtype == nullptr) {
    PyErr_Clear();
    return false;
  }
  py::object owned = py::reinterpret_steal<py::object>(dtype);
  for (PyObject* d : known.plain_dtypes) {
    if (d == dtype) return true;
  }
  PyObject* kind = PyObject_GetAttrString(dtype, "kind");
  if (kind == nullptr) {
    PyErr_Clear();
    return false;
  }
  py::object kind_owned = py::reinterpret_steal<py::object>(kind);
  const char* k = PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
  if (k == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (std::strlen(k) != 1 || std::strchr("biufO", k[0]) == nullptr) return false;
  known.plain_dtypes.push_back(owned.release().ptr());
  return true;
}

/// An attribute, or nothing (the error cleared): the fast path then steps aside.
py::object try_attr(py::handle obj, py::handle attr) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), attr.ptr());
  if (v == nullptr) PyErr_Clear();
  return py::reinterpret_steal<py::object>(v);
}

Py_ssize_t try_ssize(py::handle obj, py::handle attr) {
  py::object v = try_attr(obj, attr);
  if (!v || !PyLong_CheckExact(v.ptr())) return -1;
  Py_ssize_t n = PyLong_AsSsize_t(v.ptr());
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n;
}

}  // namespace

Table::Table(py::handle table) : table_(table) {
  if (!is_known(Py_TYPE(table.ptr()), known.data_frame, "DataFrame", "pandas")) return;
  py::object index = try_attr(table, name(kIndex));
  if (!index || !is_known(Py_TYPE(index.ptr()), known.range_index, "RangeIndex", "pandas")) return;
  if (try_ssize(index, name(kStart)) != 0 || try_ssize(index, name(kStep)) != 1) return;
  Py_ssize_t rows = PyObject_Length(index.ptr());
  if (rows < 0) {
    PyErr_Clear();
    return;
  }
  columns_ = try_attr(table, name(kColumns));
  manager_ = try_attr(table, name(kMgr));
  if (columns_ && manager_) rows_ = rows;
}

Column Table::column(py::handle column_name) const {
  if (rows_ >= 0) {
    // The column's position, found once; anything but a plain position (duplicate names give a
    // mask or a slice) or any failure goes the generic way, which raises the table's own error.
    PyObject* get_loc = PyObject_GetAttr(columns_.ptr(), name(kGetLoc).ptr());
    PyObject* loc = get_loc ? PyObject_CallOneArg(get_loc, column_name.ptr()) : nullptr;
    Py_XDECREF(get_loc);
    if (loc != nullptr && PyLong_CheckExact(loc)) {
      PyObject* iget = PyObject_GetAttr(manager_.ptr(), name(kIgetValues).ptr());
      PyObject* array = iget ? PyObject_CallOneArg(iget, loc) : nullptr;
      Py_XDECREF(iget);
      Py_DECREF(loc);
      if (array != nullptr) {
        py::object owned = py::reinterpret_steal<py::object>(array);
        if (is_string_array(Py_TYPE(array)) || is_plain_ndarray(owned)) {
          return Column(table_, column_name, py::object(), std::move(owned), rows_);
        }
      } else {
        PyErr_Clear();
      }
    } else {
      Py_XDECREF(loc);
      PyErr_Clear();
    }
  }
  return Column(table_, column_name, get_item(table_, column_name), py::object(), -1);
}

py::object Column::generic_at(Py_ssize_t row) const {
  py::object label = steal_or_throw(PyLong_FromSsize_t(row));
  py::object column = generic_ ? generic_ : get_item(table_, name_);
  return get_item(column, label);
}

py::object Column::at(Py_ssize_t row) const {
  if (rows_ >= 0 && row >= 0 && row < rows_) {
    return steal_or_throw(PySequence_GetItem(array_.ptr(), row));
  }
  return generic_at(row);
}

Py_ssize_t Column::size() const {
  if (rows_ >= 0) return rows_;
  Py_ssize_t n = PyObject_Length(generic_.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

py::object cell(py::handle table, py::handle column, Py_ssize_t row) {
  return Table(table).cell(column, row);
}

Py_ssize_t row_count(py::handle table, py::handle column) {
  return Table(table).column(column).size();
}

}  // namespace brokerlink
