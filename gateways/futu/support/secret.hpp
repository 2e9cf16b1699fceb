// Keeping the unlock password out of everything the gateway shows: output lines, errors, reprs.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace brokerlink {
namespace py = pybind11;

/// The texts in which a password can show: its str() and, inside the repr of a container, the
/// escaped form between its quotes. Empty for None, an empty text or a password that has no
/// text. GIL must be held.
class SecretForms {
 public:
  explicit SecretForms(py::handle password);
  /// `text` with every form replaced by "***".
  py::str masked(py::handle text) const;
  /// Whether `text` (a str) holds any form.
  bool shown_in(py::handle text) const;
  /// Whether there is no form to look for.
  bool empty() const { return forms_.empty(); }

 private:
  std::vector<py::object> forms_;
};

/// Throws `error` without the password. Every text it carries is masked in place: its arguments
/// (nested in tuples, lists and dicts too), notes, file names and the like, and the same for every
/// error it was raised from or during and every member of an exception group. Should the report
/// Python prints for it still show the password (a message its own __str__ makes, a group's
/// message), it is replaced by a RuntimeError naming only its type.
/// An error linking more errors than are checked (causes, contexts and group members, at any
/// depth) is replaced the same way, saying so: what was not checked is never passed on.
[[noreturn]] void rethrow_without_secret(py::error_already_set& error, py::handle password);

/// Reports `error`, without the password, as Python reports errors nobody can catch, naming
/// `where` it happened.
void report_without_secret(py::error_already_set& error, py::handle password, const char* where);

/// "<FutuGateway 'name'>": class and gateway name only, so no repr shows the attributes (the
/// password among them).
py::str gateway_repr(py::handle self);

/// "<QuoteHandler of <FutuGateway 'name'>>".
py::str handler_repr(py::handle handler);

}  // namespace brokerlink
