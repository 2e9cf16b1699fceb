// How members are made, collected per class, and set on the classes in a fixed order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace brokerlink {
namespace py = pybind11;

/// The three gateway classes, made at load (borrowed; the module keeps them).
struct GatewayClasses {
  py::handle futu, futures, crypto;
};

/// Members made for one class: (name, member), in the order made.
using MemberList = std::vector<std::pair<std::string, py::object>>;

/// Members made by the subsystems, per class. Each subsystem appends its own; the module entry
/// sets them on the classes with set_members.
struct MemberSet {
  MemberList futu, futures, crypto;
};

/// A function bound as a method of `cls`, named `name`. No sibling: a member of the same name on
/// a base class (often a plain Python function) is replaced, never overloaded.
template <typename F, typename... Extra>
py::object make_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  return py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

/// Appends `member` (a property, a constructor, ...) to `list` as `name`.
inline void add_member(MemberList& list, const char* name, py::object member) {
  list.emplace_back(name, std::move(member));
}

/// Appends the method `name` of `cls` (made by make_method) to `list`.
template <typename F, typename... Extra>
void add_member(MemberList& list, py::handle cls, const char* name, F&& f,
                const Extra&... extra) {
  list.emplace_back(name, make_method(cls, name, std::forward<F>(f), extra...));
}

/// An `__init__` for a class made at load: a C function named __init__ that forwards every
/// argument to `implementation` (a pybind11 function taking self first), bound as an instance
/// method. pybind11 itself treats functions named __init__ as constructors of its own classes.
py::object make_init(py::handle implementation);

/// A gateway constructor: __init__(self, securities, gateway_name, start=None, end=None,
/// fees=fees_default) forwarding to `init`.
template <typename Init>
py::object make_constructor(const char* qualified_name, Init init, py::handle fees_default) {
  return make_init(py::cpp_function(
      init, py::name(qualified_name), py::arg("self"), py::arg("securities"),
      py::arg("gateway_name"), py::arg("start") = py::none(), py::arg("end") = py::none(),
      py::arg("fees") = py::reinterpret_borrow<py::object>(fees_default)));
}

/// property(fget, fset); fset may be None.
py::object make_property(py::handle fget, py::handle fset);

/// The function that methods bound from `method` (made by make_method) hold: a method made for
/// a class is an instancemethod around it. Borrowed from `method`.
inline py::handle method_function(py::handle method) {
  return PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr())
                                              : method.ptr();
}

/// Whether `bound` (a `self.<name>` just read) is `function` bound to `self`: nothing overrides
/// the member.
inline bool is_bound_function(py::handle bound, py::handle self, PyObject* function) {
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
         PyMethod_GET_FUNCTION(bound.ptr()) == function;
}

/// `property`, whose getter returns `self.<field>`, kept (for the life of the process) so that
/// property_value can tell it behind an attribute.
py::object as_field_property(py::object property, py::handle field);

/// `self.<name>`. When attributes of self's type are looked up the generic way and its `name`
/// is a property kept by as_field_property, its field, read without calling the getter (a data
/// descriptor: no instance entry can hide it).
py::object property_value(py::handle self, py::handle name);

/// The member made as `name` for a class, or an empty object.
py::object made_member(const MemberList& list, const char* name);

/// Sets the members of `list` on `cls` in the documented member order; members outside that
/// order follow in the order they were made.
void set_members(py::handle cls, MemberList& list);

// One per source file, called by the module entry in this order.
void attach_lifecycle(const GatewayClasses& classes, MemberSet& members);
void attach_market_data(const GatewayClasses& classes, MemberSet& members);
void attach_recent_data(const GatewayClasses& classes, MemberSet& members);
void attach_history(const GatewayClasses& classes, MemberSet& members);
void attach_order_pushes(const GatewayClasses& classes, MemberSet& members);
void attach_placing(const GatewayClasses& classes, MemberSet& members);
void attach_account(const GatewayClasses& classes, MemberSet& members);
void attach_variants(const GatewayClasses& classes, MemberSet& members);
void attach_reconnect(const GatewayClasses& classes, MemberSet& members);
void attach_conversions(py::module_& m);

}  // namespace brokerlink
