// Reading the broker's result tables: any object with named columns, `table[column][row]` with
// row labels 0, 1, 2, ..., and `len()` of a column.
#pragma once

#include <pybind11/pybind11.h>

namespace brokerlink {
namespace py = pybind11;

/// table[column]. GIL must be held.
py::object column_of(py::handle table, py::handle column);

/// column[row] for a column obtained from column_of. GIL must be held.
py::object cell_of(py::handle column, Py_ssize_t row);

/// table[column][row]. GIL must be held.
py::object cell(py::handle table, py::handle column, Py_ssize_t row);

/// len(table[column]): the number of rows as seen through that column. GIL must be held.
Py_ssize_t row_count(py::handle table, py::handle column);

/// len(column) for a column obtained from column_of. GIL must be held.
Py_ssize_t length_of(py::handle column);

}  // namespace brokerlink
