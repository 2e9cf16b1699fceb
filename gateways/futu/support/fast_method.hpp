// Methods made as plain C functions taking vectorcall arguments, for the paths called on every
// push, order and request: binding the arguments through pybind11 costs a few hundred
// nanoseconds a call, on cold caches about a microsecond.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "members.hpp"
#include "pyutil.hpp"

namespace brokerlink {

/// The parameters of a method, `self` first; those from `required` on have defaults.
struct MethodParameters {
  const char* function = nullptr;  // the method's name, for the binding errors
  std::vector<const char*> names;
  size_t required = 0;
  // One per optional parameter, in order: strong references, never released (no destructor
  // runs after the interpreter is gone).
  std::vector<PyObject*> defaults;
};

/// Binds vectorcall arguments (self first) to `parameters` as Python binds a function's: by
/// position, then by keyword. slots[i] is then parameter i's argument or its default, borrowed.
/// False with TypeError set, in Python's words, when the arguments do not bind.
bool bind_arguments(const MethodParameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);

/// "name(self, a, b=None)": the signature line a method's doc starts with.
std::string signature_line(const MethodParameters& parameters);

namespace fast_method_detail {

template <typename F>
struct Arity;
template <typename R, typename... Args>
struct Arity<R (*)(Args...)> {
  static constexpr size_t value = sizeof...(Args);
  using Result = R;
};

}  // namespace fast_method_detail

/// The method whose body is `Body`, a function of py::handle parameters (self first) returning
/// a py::object (or a pybind11 object type) or void (None).
template <auto Body>
struct FastMethod {
  using Traits = fast_method_detail::Arity<decltype(Body)>;
  static constexpr size_t kArity = Traits::value;

  static inline MethodParameters parameters;  // set once at load, kept for good
  static inline std::string doc;
  static inline PyMethodDef def{};

  static PyObject* entry(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    std::array<PyObject*, kArity> slots{};
    if (!bind_arguments(parameters, args, nargs, kwnames, slots.data())) return nullptr;
    try {
      return invoke(slots, std::make_index_sequence<kArity>{});
    } catch (...) {
      restore_python_error();
    }
    return nullptr;
  }

 private:
  template <size_t... I>
  static PyObject* invoke(const std::array<PyObject*, kArity>& slots,
                          std::index_sequence<I...> /*unused*/) {
    if constexpr (std::is_void_v<typename Traits::Result>) {
      Body(py::handle(slots[I])...);
      Py_RETURN_NONE;
    } else {
      return Body(py::handle(slots[I])...).release().ptr();
    }
  }
};

/// Appends the method `name` with body `Body` to `list`: `names` are its parameters, self
/// first, and `defaults` the defaults of the last ones.
template <auto Body>
void add_fast_member(MemberList& list, const char* name, std::initializer_list<const char*> names,
                     std::initializer_list<py::handle> defaults = {}) {
  using Method = FastMethod<Body>;
  static_assert(Method::kArity >= 1, "a method takes self");
  MethodParameters& parameters = Method::parameters;
  parameters.function = name;
  parameters.names.assign(names.begin(), names.end());
  if (parameters.names.size() != Method::kArity || defaults.size() >= Method::kArity) {
    throw std::logic_error(std::string("the parameters of ") + name + " do not match its body");
  }
  parameters.required = Method::kArity - defaults.size();
  for (py::handle value : defaults) {
    parameters.defaults.push_back(value.inc_ref().ptr());
  }
  Method::doc = signature_line(parameters);
  Method::def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Method::entry)),
                 METH_FASTCALL | METH_KEYWORDS, Method::doc.c_str()};
  add_member(list, name, make_instance_method(&Method::def, py::handle()));
}

}  // namespace brokerlink
