// Small Python helpers shared by every subsystem.
#include "pyutil.hpp"

#include <ctime>
#include <vector>

#include "core/calendar.hpp"
#include "imports.hpp"
#include "names.hpp"

namespace brokerlink {

namespace {

/// The argument slots of one vectorcall, on the stack for up to N of them.
template <size_t N>
class ArgSlots {
 public:
  // A count above N moves the slots to the heap. With N = 8, call() takes up to seven arguments on
  // the stack, since it adds one slot; an eighth needs nine slots and allocates.
  explicit ArgSlots(size_t count) {
    if (count > N) {
      heap_.resize(count);
      slots_ = heap_.data();
    }
  }
  // A copy would keep a slots_ pointer into the other object's storage, so copying is ruled out.
  ArgSlots(const ArgSlots&) = delete;
  ArgSlots& operator=(const ArgSlots&) = delete;
  PyObject** get() { return slots_; }

 private:
  // Left uninitialised: callers write each slot they pass, and the spare front slot is never read
  // here.
  PyObject* stack_[N];
  std::vector<PyObject*> heap_;
  PyObject** slots_ = stack_;
};

/// Copies `args` into the slots from `at` on; returns the slot after the last.
PyObject** fill(PyObject** at, std::initializer_list<py::handle> args) {
  // Stores bare pointers without taking references, so the caller's handles must stay alive until
  // the call returns. There is no bounds check either; the slots must have been sized for all the
  // values.
  for (py::handle h : args) *at++ = h.ptr();
  return at;
}

}  // namespace

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
  // One slot in front of the arguments lets vectorcall prepend `self` without copying.
  const size_t n = args.size();
  // The offset flag tells the callee that it may overwrite slot 0 for a while, so that slot must
  // exist even though it holds nothing. For three arguments: four slots, the values in 1 to 3, and
  // a count of 3.
  ArgSlots<8> slots(n + 1);
  fill(slots.get() + 1, args);
  return steal_or_throw(
      PyObject_Vectorcall(fn.ptr(), slots.get() + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_kw(py::handle fn, std::initializer_list<py::handle> positional, py::handle kwnames,
                   std::initializer_list<py::handle> keyword_values) {
  const size_t npos = positional.size();
  // Vectorcall takes the number of keyword values from the tuple. Too few values would make it
  // read past the filled slots, so a mismatch is stopped before the call.
  if (static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) != keyword_values.size()) {
    raise(PyExc_SystemError, "brokerlink: keyword names and values differ in count");
  }
  ArgSlots<24> slots(npos + keyword_values.size() + 1);
  fill(fill(slots.get() + 1, positional), keyword_values);
  // The count covers the positional arguments alone. With two positional and one keyword value,
  // npos is 2 and the keyword value is found at the third place.
  return steal_or_throw(PyObject_Vectorcall(fn.ptr(), slots.get() + 1,
                                            npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

py::object call_method(py::handle self, py::handle name, std::initializer_list<py::handle> args) {
  // self first, then the arguments: a plain method is called without binding it.
  const size_t n = args.size() + 1;
  ArgSlots<8> slots(n);
  slots.get()[0] = self.ptr();
  fill(slots.get() + 1, args);
  // Here `n` includes self, unlike in call(). No offset flag is given, because there is no spare
  // slot before self.
  return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), slots.get(), n, nullptr));
}

py::object call_method_kw(py::handle self, py::handle name, py::handle kwnames,
                          std::initializer_list<py::handle> keyword_values) {
  if (static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) != keyword_values.size()) {
    raise(PyExc_SystemError, "brokerlink: keyword names and values differ in count");
  }
  ArgSlots<24> slots(keyword_values.size() + 1);
  slots.get()[0] = self.ptr();
  fill(slots.get() + 1, keyword_values);
  // The 1 is self, the sole positional argument; all other slots are keyword values.
  return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), slots.get(), 1, kwnames.ptr()));
}

std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> out;
  out.reserve(n);
  // A tuple of the wrong length is not rejected here but falls through to the iteration, which
  // raises the usual ValueError. Subclasses also take that way, since they may define their own
  // iteration.
  if (PyTuple_CheckExact(value.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(value.ptr())) == n) {
    for (size_t i = 0; i < n; ++i) {
      out.push_back(py::reinterpret_borrow<py::object>(
          PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i))));
    }
    return out;
  }
  py::object it = steal_or_throw(PyObject_GetIter(value.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    // The check comes after one item too many was fetched: for n = 2 the third item triggers the
    // error, and the rest of the iterator is not consumed.
    if (out.size() == n) {
      // `raise` throws and nothing owns this item yet, so its reference has to be dropped first.
      Py_DECREF(item);
      raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  // PyIter_Next returns null both at the end and on an error. This must be tested before the
  // length, or a failing iterator would be reported as having too few values.
  if (PyErr_Occurred()) throw py::error_already_set();
  if (out.size() != n) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(out.size()) + ")");
  }
  return out;
}

bool equals(py::handle a, py::handle b) {
  // Identical objects count as equal without calling `__eq__`, so a NaN object equals itself here.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::str text_of(py::handle obj) {
  return steal_or_throw<py::str>(PyObject_Str(obj.ptr()));
}

void print_line(py::handle line) { call(pf.print, {line}); }

void print_line(std::string_view line) {
  py::str s(line.data(), line.size());
  print_line(s);
}

py::str concat(std::initializer_list<py::handle> pieces) {
  py::tuple parts(pieces.size());
  size_t i = 0;
  for (py::handle h : pieces) {
    // Exact strings are used as they are; everything else, str subclasses included, goes through
    // str(), which may run Python code and throw.
    py::object part = PyUnicode_CheckExact(h.ptr()) ? py::reinterpret_borrow<py::object>(h)
                                                     : py::object(text_of(h));
    // PyTuple_SET_ITEM steals the reference, hence the release().
    PyTuple_SET_ITEM(parts.ptr(), static_cast<Py_ssize_t>(i++), part.release().ptr());
  }
  return steal_or_throw<py::str>(PyUnicode_Join(nm.empty_text.ptr(), parts.ptr()));
}

// For method "subscribe", argument X and message "denied", it prints "[subscribe](X) failed:
// denied".
void print_failure(std::string_view method, py::handle argument, py::handle message) {
  std::string head = "[" + std::string(method) + "](";
  print_line(concat({py::str(head), argument, py::str(") failed: "), message}));
}

void print_failure(std::string_view method, py::handle message) {
  std::string head = "[" + std::string(method) + "] failed: ";
  print_line(concat({py::str(head), message}));
}

bool is_instance(py::handle value, py::handle cls) {
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains(py::handle container, py::handle part) {
  int r = PySequence_Contains(container.ptr(), part.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Expects a pair of status code and data. On any code other than RET_OK the second item is the
// message: it is printed and an empty object is returned, so callers must test the result before
// using it. An answer of another shape throws instead.
py::object broker_data(py::handle answer, std::string_view method, py::handle argument) {
  std::array<py::object, 2> code_and_data = unpack_array<2>(answer);
  if (equals(code_and_data[0], pf.RET_OK)) return std::move(code_and_data[1]);
  // Tests for a null handle, not for None: a None argument is printed as "None".
  if (argument) {
    print_failure(method, argument, code_and_data[1]);
  } else {
    print_failure(method, code_and_data[1]);
  }
  return py::object();
}

// Never returns normally, which is why callers have no return after it. The Python error is set
// first because error_already_set takes it over when constructed.
void raise(PyObject* exc_type, const std::string& message) {
  PyErr_SetString(exc_type, message.c_str());
  throw py::error_already_set();
}

void raise(PyObject* exc_type, py::handle message) {
  PyErr_SetObject(exc_type, message.ptr());
  throw py::error_already_set();
}

void require_instance(py::handle value, PyTypeObject* type, const char* argument,
                      const char* described) {
  // An instance by its own type needs no isinstance protocol (which may run Python code).
  if (PyObject_TypeCheck(value.ptr(), type)) return;
  // Reached when the value's own type does not derive from `type`; isinstance may still accept it,
  // for example through a `__class__` property.
  int r = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(type));
  if (r < 0) throw py::error_already_set();
  if (r == 1) return;
  std::string msg = std::string(argument) + " must be " + described + ", not " +
                    Py_TYPE(value.ptr())->tp_name;
  raise(PyExc_TypeError, msg);
}

// The view points into a buffer cached by the str object, so it is valid only while `text` is
// alive. Text with lone surrogates cannot be encoded and throws.
std::string_view utf8_of(py::handle text, const char* what) {
  if (!PyUnicode_Check(text.ptr())) {
    raise(PyExc_TypeError, std::string(what) + " must be str, not " + Py_TYPE(text.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

py::object local_now() {
  // The class is read from the module on each call, so a replacement put there is used.
  py::object datetime_class = get_attr(pf.datetime_module, nm.datetime);
  return call_method(datetime_class, nm.now, {});
}

std::int64_t day_of(py::handle moment) {
  py::object day = call_method(moment, nm.toordinal, {});
  const long long ordinal = PyLong_AsLongLong(day.ptr());
  // -1 may be a real value, so it means failure only when an error is also set.
  if (ordinal == -1 && PyErr_Occurred()) throw py::error_already_set();
  return ordinal;
}

// Returns no value when the module's datetime is no longer the class kept in `pf`, or when the
// system clock or conversion fails; local_day then asks Python instead.
std::optional<std::int64_t> standard_clock_day() {
  // datetime.datetime: a plain module's attribute is its dict's entry, read without a lookup
  // through its type.
  PyObject* module = pf.datetime_module.ptr();
  if (Py_IS_TYPE(module, &PyModule_Type)) {
    // Returns a borrowed reference, and null both for a missing entry and for an error, so the
    // error is checked separately.
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), nm.datetime.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found != pf.datetime_class.ptr()) return std::nullopt;
  } else if (get_attr(module, nm.datetime).ptr() != pf.datetime_class.ptr()) {
    return std::nullopt;
  }
  // The day of the last second read (under the GIL): orders placed in one second share it,
  // and the local time conversion is most of the cost.
  static std::time_t last_second = static_cast<std::time_t>(-1);
  static std::int64_t last_day = 0;
  const std::time_t now = std::time(nullptr);
  // Leaving here also means that the starting value -1 of last_second can never match a real
  // reading, so last_day is not used before it is computed.
  if (now == static_cast<std::time_t>(-1)) return std::nullopt;
  if (now != last_second) {
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0: for 5 March 2024 they are 124 and 2, which gives
    // (2024, 3, 5).
    last_day =
        core::day_ordinal(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday);
    // Recorded only after the conversion succeeded, so a failed one leaves the previous second and
    // day as a matching pair.
    last_second = now;
  }
  return last_day;
}

// Either way the result is a day number, so core::day_ordinal has to count as Python's toordinal
// does for the two to be comparable.
std::int64_t local_day() {
  if (std::optional<std::int64_t> today = standard_clock_day()) return *today;
  return day_of(local_now());
}

}  // namespace brokerlink
