// Binds the framework's, the broker client's and the standard library's names once, at load.
#include "imports.hpp"

#include <datetime.h>

#include "names.hpp"
#include "pyhelpers.hpp"

#include <string>

namespace brokerlink {

Imports pf;

namespace {

py::handle keep(py::object o) { return o.release(); }

// Whether a missing module's name is pandas or one of its submodules.
bool is_pandas(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  if (PyUnicode_CompareWithASCIIString(name.ptr(), "pandas") == 0) return true;
  py::str prefix("pandas.");
  Py_ssize_t match = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (match < 0) throw py::error_already_set();
  return match == 1;
}

// `from module import name`; the broker client failing to load for want of pandas says so,
// as a bare "No module named 'pandas'" does not tell what needs it.
py::object bind_from(const char* module, const char* name) {
  try {
    return pyhelpers::import_from(module, name);
  } catch (py::error_already_set& e) {
    if (std::string(module).rfind("futu", 0) != 0 || !e.matches(PyExc_ModuleNotFoundError) ||
        !is_pandas(pyhelpers::get_attr_or(e.value().ptr(), "name", py::none())))
      throw;
    py::raise_from(e, PyExc_ImportError,
                   ("the broker client (futu) needs pandas, which is not installed: " +
                    py::str(e.value()).cast<std::string>())
                       .c_str());
    throw py::error_already_set();
  }
}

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
  // From the module's C interface: a clock a test set on the module is not the standard type.
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  pf.datetime_class = keep(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)));
  pf.assertions =
      pyhelpers::get_attr(pyhelpers::import_from("sys", "flags"), "optimize").cast<long>() == 0;
#define BROKERLINK_BIND(module, name) pf.name = keep(bind_from(module, #name));
#define BROKERLINK_BIND_AS(field, module, name) pf.field = keep(bind_from(module, #name));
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
