// Generic table reads: `table[column][row]`, the meaning every caller relies on.
#include "table.hpp"

#include "pyutil.hpp"

namespace brokerlink {

py::object column_of(py::handle table, py::handle column) { return get_item(table, column); }

py::object cell_of(py::handle column, Py_ssize_t row) {
  py::object label = steal_or_throw(PyLong_FromSsize_t(row));
  return get_item(column, label);
}

py::object cell(py::handle table, py::handle column, Py_ssize_t row) {
  return cell_of(column_of(table, column), row);
}

Py_ssize_t row_count(py::handle table, py::handle column) {
  py::object col = column_of(table, column);
  Py_ssize_t n = PyObject_Length(col.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

Py_ssize_t length_of(py::handle column) {
  Py_ssize_t n = PyObject_Length(column.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

}  // namespace brokerlink
