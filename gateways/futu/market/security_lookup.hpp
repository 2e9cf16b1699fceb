// Many get_security lookups in one call (a position table names a security per row).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace brokerlink {
namespace py = pybind11;

/// self.get_security(code=code) for each code asked in one call. While `self.get_security` is
/// the gateway's own, the configured securities are walked as that method walks them, but each
/// security's code is read once per call and kept beside it (a security replaced in the list is
/// read again), so a lookup compares texts only; any other get_security is called for every code.
/// GIL must be held; lives for one call.
class SecurityLookup {
 public:
  explicit SecurityLookup(py::handle self);
  /// What self.get_security(code=code) gives, or raises.
  py::object find(py::handle code);

 private:
  py::handle self_;
  py::object method_;  // self.get_security, looked up once
  bool own_ = false;
  py::object list_;    // the securities list the codes were read from
  std::vector<std::pair<py::object, py::object>> seen_;  // (security, its code) by position
};

}  // namespace brokerlink
