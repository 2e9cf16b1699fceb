// How members are made and handed to the module entry, which attaches them in a fixed order.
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

/// Members made by the subsystems, per class. Each subsystem appends its own; module.cpp sets
/// them on the classes in the documented member order.
struct MemberSet {
  std::vector<std::pair<std::string, py::object>> futu, futures, crypto;
};

/// A function bound as a method of `cls`, named `name`. No sibling: a member of the same name on
/// a base class (often a plain Python function) is replaced, never overloaded.
template <typename F, typename... Extra>
py::object make_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  return py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

/// An `__init__` for a class made at load: a C function named __init__ that forwards every
/// argument to `implementation` (a pybind11 function taking self first), bound as an instance
/// method. pybind11 itself treats functions named __init__ as constructors of its own classes.
py::object make_init(py::handle implementation);

/// property(fget, fset); fset may be None.
py::object make_property(py::handle fget, py::handle fset);

// One per source file, called by the module entry in this order.
void attach_lifecycle(const GatewayClasses& classes, MemberSet& members);
void attach_market_data(const GatewayClasses& classes, MemberSet& members);
void attach_recent_data(const GatewayClasses& classes, MemberSet& members);
void attach_history(const GatewayClasses& classes, MemberSet& members);
void attach_trading(const GatewayClasses& classes, MemberSet& members);
void attach_account(const GatewayClasses& classes, MemberSet& members);
void attach_variants(const GatewayClasses& classes, MemberSet& members);
void attach_reconnect(const GatewayClasses& classes, MemberSet& members);
void attach_conversions(py::module_& m);

}  // namespace brokerlink
