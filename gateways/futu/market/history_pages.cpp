// The lazy sequence of history pages: a Python iterator that asks the broker for one page per
// pull, following the page key until the last page or the first failure.
//
// States: kFirst (nothing asked yet) -> kMore (a page was delivered; its key is kept) -> kDone.
// A pull in kMore with no kept key, a broker failure ("error: " line) or a raised error ends the
// sequence; a pull after the end yields nothing. The arguments are released at the end.
#include "history_pages.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "support/imports.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

namespace {

enum class PagesState { kFirst, kMore, kDone };

// Argument slots in the order of kw.history.
enum : size_t {
  kCode, kStart, kEnd, kKtype, kAutype, kFields, kMaxCount, kExtendedTime, kArgCount
};

struct PagesObject {
  PyObject_HEAD
  PyObject* gateway;
  PyObject* args[kArgCount];
  PyObject* page_key;
  PagesState state;
  bool running;  // a pull is in progress (the broker call may run other Python code)
};

PyObject* pages_type = nullptr;  // kept for the life of the process

PagesObject* as_pages(PyObject* o) { return reinterpret_cast<PagesObject*>(o); }

int pages_clear(PyObject* o) {
  PagesObject* self = as_pages(o);
  Py_CLEAR(self->gateway);
  for (PyObject*& arg : self->args) Py_CLEAR(arg);
  Py_CLEAR(self->page_key);
  return 0;
}

int pages_traverse(PyObject* o, visitproc visit, void* arg) {
  PagesObject* self = as_pages(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->gateway);
  for (PyObject* a : self->args) Py_VISIT(a);
  Py_VISIT(self->page_key);
  return 0;
}

void pages_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  pages_clear(o);
  type->tp_free(o);
  Py_DECREF(type);
}

PyObject* pages_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "history page sequences are made by _api_req_historical_bar");
  return nullptr;
}

void finish(PagesObject* self) {
  self->state = PagesState::kDone;
  pages_clear(reinterpret_cast<PyObject*>(self));
}

py::object borrowed(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

/// One broker request of the page after `key` (none: the first page) with the arguments `a`;
/// true with the page and the next key, or false after a broker failure (its line printed).
bool request_page(py::handle gateway, const std::array<py::object, kArgCount>& a, py::handle key,
                  py::object& page, py::object& next_key) {
  py::object context = get_attr(gateway, nm.quote_ctx);
  py::object answer;
  if (!key) {
    answer = call_method_kw(context, nm.request_history_kline, kw.history,
                            {a[kCode], a[kStart], a[kEnd], a[kKtype], a[kAutype], a[kFields],
                             a[kMaxCount], a[kExtendedTime]});
  } else {
    answer = call_method_kw(context, nm.request_history_kline, kw.history_page,
                            {a[kCode], a[kStart], a[kEnd], a[kKtype], a[kAutype], a[kFields],
                             a[kMaxCount], a[kExtendedTime], key});
  }
  std::array<py::object, 3> result = unpack_array<3>(answer);
  if (!equals(result[0], pf.RET_OK)) {
    print_line(concat({py::str("error: "), result[1]}));
    return false;
  }
  page = std::move(result[1]);
  next_key = std::move(result[2]);
  return true;
}

/// One pull: the next page, or an empty object when the sequence has ended.
py::object pull(PagesObject* self) {
  // Own references: the call below may run arbitrary Python code.
  py::object gateway = borrowed(self->gateway);
  std::array<py::object, kArgCount> a;
  for (size_t i = 0; i < kArgCount; ++i) a[i] = borrowed(self->args[i]);
  py::object key = self->state == PagesState::kFirst ? py::object() : borrowed(self->page_key);
  py::object page, next_key;
  if (!request_page(gateway, a, key, page, next_key)) {
    finish(self);
    return py::object();
  }
  PyObject* old_key = self->page_key;
  self->page_key = next_key.release().ptr();
  Py_XDECREF(old_key);
  self->state = PagesState::kMore;
  return page;
}

PyObject* pages_next(PyObject* o) {
  PagesObject* self = as_pages(o);
  if (self->state == PagesState::kDone) return nullptr;
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "history page sequence already executing");
    return nullptr;
  }
  if (self->state == PagesState::kMore && self->page_key == Py_None) {
    finish(self);  // the last page carried no key
    return nullptr;
  }
  self->running = true;
  PyObject* page = nullptr;
  try {
    page = pull(self).release().ptr();
  } catch (...) {
    finish(self);  // before the error is set: releasing the arguments may run Python code
    restore_python_error();
  }
  self->running = false;
  return page;
}

}  // namespace

void init_history_pages() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&pages_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(&pages_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&pages_clear)},
      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(&pages_next)},
      {Py_tp_new, reinterpret_cast<void*>(&pages_new)},
      {Py_tp_doc, const_cast<char*>("Result pages of one history request, fetched one per pull.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarnvek_trader.gateways.futu.brokerlink.HistoryPages",
                             static_cast<int>(sizeof(PagesObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  pages_type = steal_or_throw(PyType_FromSpec(&spec)).release().ptr();
}

py::object make_history_pages(const HistoryRequest& request) {
  PagesObject* self = PyObject_GC_New(PagesObject, reinterpret_cast<PyTypeObject*>(pages_type));
  if (self == nullptr) throw py::error_already_set();
  self->gateway = request.gateway.inc_ref().ptr();
  const py::object* args[kArgCount] = {&request.code,   &request.start,  &request.end,
                                       &request.ktype,  &request.autype, &request.fields,
                                       &request.max_count, &request.extended_time};
  for (size_t i = 0; i < kArgCount; ++i) self->args[i] = args[i]->inc_ref().ptr();
  self->page_key = nullptr;
  self->state = PagesState::kFirst;
  self->running = false;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

std::vector<py::object> drain_history_pages(const HistoryRequest& request) {
  const std::array<py::object, kArgCount> a = {request.code,   request.start,  request.end,
                                               request.ktype,  request.autype, request.fields,
                                               request.max_count, request.extended_time};
  std::vector<py::object> pages;
  pages.reserve(8);  // a window of one bar spans four pages
  py::object key, page, next_key;
  while (request_page(request.gateway, a, key, page, next_key)) {
    pages.push_back(std::move(page));
    if (next_key.is_none()) break;  // the last page carried no key
    key = std::move(next_key);
  }
  return pages;
}

}  // namespace brokerlink
