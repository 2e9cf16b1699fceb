// Python helpers shared by both modules: owning C-API results, imports, classes made at load,
// and handing C++ errors back to Python at C entry points.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace pyhelpers {
namespace py = pybind11;

/// Owns a new reference from the C API as a `T` (py::object, py::str, ...), which the caller
/// vouches the result is; throws the pending Python error on nullptr.
template <typename T = py::object>
T steal_or_throw(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<T>(p);
}

/// An interned str, kept for the life of the process (the handle is never released, so no
/// destructor runs after the interpreter is gone). GIL must be held.
inline py::handle intern_kept(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

/// getattr(obj, name), the name an interned str or a C string. GIL must be held.
inline py::object get_attr(py::handle obj, py::handle name) {
  return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
inline py::object get_attr(py::handle obj, const char* name) {
  return steal_or_throw(PyObject_GetAttrString(obj.ptr(), name));
}

/// getattr(obj, name, fallback): a missing attribute (AttributeError) gives `fallback`; any
/// other error propagates. GIL must be held.
inline py::object get_attr_or(py::handle obj, const char* name, py::handle fallback) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v != nullptr) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

/// setattr(obj, name, value), the name an interned str or a C string. GIL must be held.
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
inline void set_attr(py::handle obj, const char* name, py::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

/// `from module import name`, with the ImportError that statement raises when the name is
/// absent. GIL must be held.
inline py::object import_from(const char* module, const char* name) {
  py::module_ m = py::module_::import(module);
  PyObject* v = PyObject_GetAttrString(m.ptr(), name);
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(v);
}

/// `class name(base)` with the class body `body` (__module__, __qualname__, ... as the caller
/// sets them), made by the metaclass of `base` as a class statement would. GIL must be held.
inline py::object make_subclass(py::handle base, const char* name, const py::dict& body) {
  auto meta =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  return meta(py::str(name), py::make_tuple(base), body);
}

/// The C function `def` (its `self` argument `bound`, or nullptr) as an instance method: set on
/// a class, it binds to instances as a Python function does. GIL must be held.
inline py::object make_instance_method(PyMethodDef* def, py::handle bound) {
  py::object function = steal_or_throw(PyCFunction_NewEx(def, bound.ptr(), nullptr));
  return steal_or_throw(PyInstanceMethod_New(function.ptr()));
}

/// Sets the Python error for the C++ exception being handled, the same way at every C entry
/// point: a Python error as it was, a pybind11 builtin exception as its Python type, bad_alloc
/// as MemoryError, any other exception as RuntimeError with its message. Call only inside a
/// catch block; the entry point then returns its error value. GIL must be held.
inline void restore_python_error() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

/// Runs `bind`, the module entry's imports. pybind11's module entry reports a Python error as
/// ImportError("initialization failed") raised from it, but a std::exception as a bare
/// ImportError carrying its message; so an ImportError leaves here as a std::exception, and the
/// host shows the very ImportError a failed import statement would.
template <typename Bind>
void bind_imports(Bind&& bind) {
  try {
    bind();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    throw std::runtime_error(py::str(e.value()).cast<std::string>());
  }
}

}  // namespace pyhelpers
