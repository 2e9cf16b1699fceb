// Member makers shared by the subsystems, and the order in which the members are set.
#include "members.hpp"

#include "pyutil.hpp"

namespace brokerlink {

namespace {

// The C function's own `self` is `target`, the implementation given to make_init, while the
// instance under construction is args[0] because the instance method puts it there. Keyword values
// sit in `args` after the `nargs` positional ones, so array, count and `kwnames` must be passed on
// together.
PyObject* forward_init(PyObject* target, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // `nargs` goes on without the offset flag, since the slot before `args` is not ours to lend. A
  // null result, with its error set, is returned as it is.
  return PyObject_Vectorcall(target, args, static_cast<size_t>(nargs), kwnames);
}

// Python keeps a pointer to this record in every function made from it, so it must be static and
// never be moved or freed.
PyMethodDef init_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&forward_init)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// FutuGateway's members in the order they are defined on the class.
constexpr const char* kMemberOrder[] = {
    "__init__",
    "close",
    "connect_quote",
    "connect_trade",
    "process_quote",
    "process_orderbook",
    "process_order",
    "process_deal",
    "market_datetime",
    "trade_mode",
    "subscribe",
    "unsubscribe",
    "get_recent_bar",
    "get_recent_capital_distribution",
    "get_recent_data",
    "get_security",
    "place_order",
    "cancel_order",
    "reconcile",
    "get_broker_balance",
    "get_broker_position",
    "get_all_broker_positions",
    "get_quote",
    "get_orderbook",
    "req_historical_bars",
    "_api_req_historical_bar",
    "_api_get_historical_bar",
};

}  // namespace

py::object make_init(py::handle implementation) {
  return make_instance_method(&init_def, implementation);
}

py::object make_property(py::handle fget, py::handle fset) {
  return call(reinterpret_cast<PyObject*>(&PyProperty_Type), {fget, fset});
}

namespace {
// (property, field) pairs, kept for the life of the process.
std::vector<std::pair<PyObject*, PyObject*>> field_properties;
}  // namespace

// Both references are taken and never dropped, so a kept property's address cannot be reused by
// another object. property_value relies on that when it compares pointers.
py::object as_field_property(py::object property, py::handle field) {
  field_properties.emplace_back(property.inc_ref().ptr(), field.inc_ref().ptr());
  return property;
}

py::object property_value(py::handle self, py::handle name) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  // A type with its own `__getattribute__` or `__getattr__` has another tp_getattro, and then the
  // shortcut must not bypass it.
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    PyObject* found = _PyType_Lookup(type, name.ptr());  // borrowed, no error set
    for (const auto& [property, field] : field_properties) {
      // The match is by identity: a subclass that redefines the property yields another object
      // here and gets the ordinary read below.
      if (found == property) return get_attr(self, field);
    }
  }
  return get_attr(self, name);
}

// Returns the first match. set_members empties the entries it sets by kMemberOrder, so a lookup of
// such a name has to come before it.
py::object made_member(const MemberList& list, const char* name) {
  for (const auto& [n, member] : list) {
    if (n == name) return member;
  }
  return py::object();
}

// With entries made as close, extra, `__init__`, the class receives `__init__`, close, extra. If a
// name was added twice, both are set in list order and the later one stays.
void set_members(py::handle cls, MemberList& list) {
  for (const char* name : kMemberOrder) {
    for (auto& [n, member] : list) {
      if (member && n == name) {
        set_attr(cls, name, member);
        // Emptying the entry marks it as done, so the second loop passes over it.
        member = py::object();
      }
    }
  }
  for (auto& [n, member] : list) {
    if (member) set_attr(cls, n.c_str(), member);
  }
}

}  // namespace brokerlink
