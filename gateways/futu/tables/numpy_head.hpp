// The leading fields of a numpy array object. numpy's own inline accessors (PyArray_DATA,
// PyArray_NDIM, ...) read them at these places, which have not moved since numpy 1.7, numpy 2
// included; read only on objects whose type is exactly numpy.ndarray, so numpy is neither
// imported nor linked.
#pragma once

#include <Python.h>

namespace brokerlink {

struct NumpyHead {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;  // npy_intp: pointer-sized, as Py_ssize_t
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;         // the array's dtype
};

/// The head of an object already known to be a numpy.ndarray.
inline const NumpyHead& numpy_head(PyObject* array) {
  return *reinterpret_cast<const NumpyHead*>(array);
}

}  // namespace brokerlink
