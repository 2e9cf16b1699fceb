// Binds the framework's, the broker client's and the standard library's names once, at load.
#include "imports.hpp"

#include "names.hpp"
#include "pyhelpers.hpp"

namespace brokerlink {

Imports pf;

namespace {

py::handle keep(py::object o) { return o.release(); }

py::handle gateway_entry(py::handle key) {
  PyObject* gateways = pf.GATEWAYS.ptr();
  // An absent key (or a GATEWAYS without a `get`) gives None.
  py::object getter = pyhelpers::get_attr_or(gateways, "get", py::none());
  if (getter.is_none()) return keep(py::none());
  return keep(getter(key, py::none()));
}

}  // namespace

void bind_imports() {
  pf.datetime_module = keep(py::module_::import("datetime"));
  pf.assertions =
      pyhelpers::get_attr(pyhelpers::import_from("sys", "flags"), "optimize").cast<long>() == 0;
#define BROKERLINK_BIND(module, name) pf.name = keep(pyhelpers::import_from(module, #name));
#define BROKERLINK_BIND_AS(field, module, name) \
  pf.field = keep(pyhelpers::import_from(module, #name));
  BROKERLINK_IMPORTS(BROKERLINK_BIND, BROKERLINK_BIND_AS)
#undef BROKERLINK_BIND
#undef BROKERLINK_BIND_AS
#define BROKERLINK_BIND_ENTRY(field, key) pf.field = gateway_entry(nm.key);
  BROKERLINK_ENTRIES(BROKERLINK_BIND_ENTRY)
#undef BROKERLINK_BIND_ENTRY
#define BROKERLINK_BIND_MEMBER(field, cls, name) \
  pf.field = keep(pyhelpers::get_attr(pf.cls, nm.name));
  BROKERLINK_MEMBERS(BROKERLINK_BIND_MEMBER)
#undef BROKERLINK_BIND_MEMBER
}

}  // namespace brokerlink
