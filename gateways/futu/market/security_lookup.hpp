// Many get_security lookups in one call (a position table names a security per row).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>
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
  /// find(str(code)) for a code of ASCII characters, compared without making the str while
  /// the securities are walked here (the gateway's own get_security); else nothing.
  std::optional<py::object> find_ascii(std::string_view code);

 private:
  struct Seen {
    py::object security, code;
    bool ascii = false;     // code is a str of ASCII characters, viewed by `text`
    std::string_view text;  // valid while `code` is held
  };
  /// The securities list to walk, or nothing when get_security is not ours to walk.
  py::object walked_list();
  /// The entry of the list's item at `at`, its code read once per item.
  const Seen& seen_at(size_t at, PyObject* item) {
    return at < seen_.size() && seen_[at].security.ptr() == item ? seen_[at] : read_code(at, item);
  }
  const Seen& read_code(size_t at, PyObject* item);

  py::handle self_;
  py::object method_;  // self.get_security, looked up once
  bool own_ = false;
  py::object list_;    // the securities list the codes were read from
  std::vector<Seen> seen_;  // by position
};

}  // namespace brokerlink
