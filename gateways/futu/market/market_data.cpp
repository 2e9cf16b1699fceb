// Live market data: quote and order-book pushes into the framework's stores, and their lookups.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "security_lookup.hpp"
#include "support/fast_method.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "tables/numbers.hpp"
#include "tables/table.hpp"

namespace brokerlink {

namespace {

// -- order-book level field names ------------------------------------------------------------

enum Side : size_t { kBid = 0, kAsk = 1 };
enum LevelField : size_t { kPrice = 0, kVolume = 1, kNum = 2 };

constexpr const char* kLevelFieldPrefix[2][3] = {{"bid_price_", "bid_volume_", "bid_num_"},
                                                 {"ask_price_", "ask_volume_", "ask_num_"}};
// What a level's items are called in errors: each must be a number.
constexpr const char* kLevelItemName[2][3] = {{"bid price", "bid volume", "bid order count"},
                                              {"ask price", "ask volume", "ask order count"}};

// Depths up to this many levels use names interned at load; deeper levels are named on demand.
constexpr size_t kInternedLevels = 20;

// Borrowed interned strings, filled once at load and kept for the life of the process.
py::handle interned_level_names[2][3][kInternedLevels];

void intern_level_names() {
  for (size_t side = 0; side < 2; ++side) {
    for (size_t field = 0; field < 3; ++field) {
      for (size_t level = 1; level <= kInternedLevels; ++level) {
        PyObject* name = PyUnicode_FromFormat("%s%zu", kLevelFieldPrefix[side][field], level);
        if (name == nullptr) throw py::error_already_set();
        PyUnicode_InternInPlace(&name);
        interned_level_names[side][field][level - 1] = name;
      }
    }
  }
}

/// The record field of one order-book level, e.g. bid_price_1; `level` counts from 1.
py::object level_field_name(size_t side, size_t field, size_t level) {
  if (level <= kInternedLevels) {
    return py::reinterpret_borrow<py::object>(interned_level_names[side][field][level - 1]);
  }
  return steal_or_throw(PyUnicode_FromFormat("%s%zu", kLevelFieldPrefix[side][field], level));
}

// -- helpers -----------------------------------------------------------------------------------

bool is_empty_text(py::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

/// "date time" as handed to try_parsing_datetime.
py::object quote_time_text(py::handle date, py::handle time) {
  if (PyUnicode_CheckExact(date.ptr()) && PyUnicode_CheckExact(time.ptr())) {
    const Py_ssize_t first = PyUnicode_GET_LENGTH(date.ptr());
    const Py_ssize_t second = PyUnicode_GET_LENGTH(time.ptr());
    const Py_UCS4 widest = std::max<Py_UCS4>(
        {PyUnicode_MAX_CHAR_VALUE(date.ptr()), PyUnicode_MAX_CHAR_VALUE(time.ptr()), ' '});
    py::object text = steal_or_throw(PyUnicode_New(first + 1 + second, widest));
    if (PyUnicode_CopyCharacters(text.ptr(), 0, date.ptr(), 0, first) < 0 ||
        PyUnicode_WriteChar(text.ptr(), first, ' ') < 0 ||
        PyUnicode_CopyCharacters(text.ptr(), first + 1, time.ptr(), 0, second) < 0) {
      throw py::error_already_set();
    }
    return text;
  }
  if (PyUnicode_Check(date.ptr()) && PyUnicode_Check(time.ptr())) {
    return steal_or_throw(PyUnicode_FromFormat("%U %U", date.ptr(), time.ptr()));
  }
  return concat({date, py::str(" "), time});
}

/// Item `index` of an order-book level; a short level raises the sequence's own IndexError.
py::object level_item(py::handle entry, Py_ssize_t index) {
  if (PyTuple_CheckExact(entry.ptr()) && index < PyTuple_GET_SIZE(entry.ptr())) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), index));
  }
  py::object key = steal_or_throw(PyLong_FromSsize_t(index));
  return get_item(entry, key);
}

/// Writes price, volume and order count of every level of one side, level 1 first.
void fill_side(py::handle record, py::handle levels, size_t side) {
  py::object it = steal_or_throw(PyObject_GetIter(levels.ptr()));
  size_t level = 0;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object entry = py::reinterpret_steal<py::object>(raw);
    ++level;
    py::object price = level_item(entry, 0);
    py::object volume = level_item(entry, 1);
    py::object count = level_item(entry, 2);
    require_number(price, kLevelItemName[side][kPrice]);
    require_number(volume, kLevelItemName[side][kVolume]);
    require_number(count, kLevelItemName[side][kNum]);
    set_attr(record, level_field_name(side, kPrice, level), price);
    set_attr(record, level_field_name(side, kVolume, level), volume);
    set_attr(record, level_field_name(side, kNum, level), count);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

/// The later of the two receive times; a side the broker left "" does not take part, and with
/// neither known the local clock stands in.
py::object orderbook_time(py::handle ask_text, py::handle bid_text) {
  const bool ask_known = !is_empty_text(ask_text);
  const bool bid_known = !is_empty_text(bid_text);
  if (!ask_known && !bid_known) return local_now();
  py::object ask = ask_known ? call(pf.try_parsing_datetime, {ask_text}) : py::object();
  py::object bid = bid_known ? call(pf.try_parsing_datetime, {bid_text}) : py::object();
  if (!bid_known) return ask;
  if (!ask_known) return bid;
  int later = PyObject_RichCompareBool(ask.ptr(), bid.ptr(), Py_GT);
  if (later < 0) throw py::error_already_set();
  return later == 1 ? ask : bid;
}

// Quote columns read for a configured row: the two halves of the quote time, then the record's
// value fields in their keyword order (kw.quote after security, exchange and datetime).
constexpr py::handle Names::*kQuoteColumns[] = {
    &Names::data_date,  &Names::data_time,      &Names::last_price, &Names::open_price,
    &Names::high_price, &Names::low_price,      &Names::prev_close_price, &Names::volume,
    &Names::turnover,   &Names::turnover_rate,  &Names::amplitude,  &Names::suspension,
    &Names::price_spread, &Names::sec_status};
constexpr size_t kQuoteColumnCount = sizeof(kQuoteColumns) / sizeof(kQuoteColumns[0]);
// Which of them hold numbers: all but the two time halves, suspension (a flag) and sec_status.
constexpr bool kQuoteNumeric[kQuoteColumnCount] = {false, false, true, true, true, true, true,
                                                   true,  true,  true, true, false, true, false};

bool holds(const std::vector<std::pair<py::object, py::object>>& found, py::handle security) {
  for (const auto& entry : found) {
    if (entry.first.ptr() == security.ptr()) return true;
  }
  return false;
}

// -- members -----------------------------------------------------------------------------------

py::object get_security(py::handle self, py::handle code) {
  require_instance(code, &PyUnicode_Type, "code", "a str");
  py::object securities = get_attr(self, nm.securities);
  if (PyList_CheckExact(securities.ptr())) {
    // A list is walked by position, as its iterator walks it (it may change meanwhile: a code
    // attribute can run Python), without making the iterator.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(securities.ptr()); ++i) {
      PyObject* item = PyList_GET_ITEM(securities.ptr(), i);
      py::object security = py::reinterpret_borrow<py::object>(item);
      if (same_text(get_attr(security, nm.code), code)) return security;
    }
    return py::none();
  }
  py::object it = steal_or_throw(PyObject_GetIter(securities.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object security = py::reinterpret_steal<py::object>(raw);
    if (same_text(get_attr(security, nm.code), code)) return security;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

/// One push may bundle several securities, one row each (rows 0..n-1). Each configured
/// security's first row becomes its quote. Every record is built before the first put, so a
/// push that fails on any row stores nothing.
void process_quote(py::handle self, py::handle content) {
  const Table table(content);
  const Column codes = table.column(nm.code);
  const Py_ssize_t rows = codes.size();
  if (rows == 0) {
    // An empty push is malformed: fail with the table's own lookup error for row 0.
    codes.at(0);
    raise(PyExc_IndexError, "the quote push holds no rows");
  }

  std::vector<std::pair<py::object, py::object>> found;  // (security, quote) in row order
  std::optional<Column> columns[kQuoteColumnCount];  // read once, at the first configured row
  py::object now;                   // the local clock, read at most once per push
  for (Py_ssize_t row = 0; row < rows; ++row) {
    py::object security = call_method(self, nm.get_security, {codes.at(row)});
    if (security.is_none() || holds(found, security)) continue;
    if (!columns[0]) {
      for (size_t i = 0; i < kQuoteColumnCount; ++i) {
        columns[i].emplace(table.column(nm.*kQuoteColumns[i]));
      }
    }
    py::object cells[kQuoteColumnCount];
    for (size_t i = 0; i < kQuoteColumnCount; ++i) {
      cells[i] = columns[i]->at(row);
      if (kQuoteNumeric[i]) number_cell(cells[i], nm.*kQuoteColumns[i]);
    }

    py::object when;
    if (is_empty_text(cells[0]) && is_empty_text(cells[1])) {
      // The broker sent no update time.
      if (!now) now = local_now();
      when = now;
    } else {
      when = call(pf.try_parsing_datetime, {quote_time_text(cells[0], cells[1])});
    }
    py::object exchange = get_attr(security, nm.exchange);
    py::object quote = call_kw(pf.Quote, {}, kw.quote,
                               {security, exchange, when, cells[2], cells[3], cells[4], cells[5],
                                cells[6], cells[7], cells[8], cells[9], cells[10], cells[11],
                                cells[12], cells[13]});
    found.emplace_back(std::move(security), std::move(quote));
  }
  if (found.empty()) return;
  py::object store = get_attr(self, nm.quote);
  for (const auto& [security, quote] : found) call_method(store, nm.put, {security, quote});
}

/// The record is stored only once both sides are filled; a push that fails part-way stores
/// nothing.
void process_orderbook(py::handle self, py::handle content) {
  if (!PyDict_Check(content.ptr())) {
    require_instance(content, reinterpret_cast<PyTypeObject*>(pf.Mapping.ptr()), "content",
                     "a mapping");
  }
  py::object security = call_method(self, nm.get_security, {get_item(content, nm.code)});
  if (security.is_none()) return;
  py::object ask_text = get_item(content, nm.svr_recv_time_ask);
  py::object bid_text = get_item(content, nm.svr_recv_time_bid);
  py::object when = orderbook_time(ask_text, bid_text);
  py::object exchange = get_attr(security, nm.exchange);
  py::object record = call_kw(pf.OrderBook, {}, kw.orderbook, {security, exchange, when});
  fill_side(record, get_item(content, nm.Bid), kBid);
  fill_side(record, get_item(content, nm.Ask), kAsk);
  call_method(get_attr(self, nm.orderbook), nm.put, {security, record});
}

/// get_security(self, code) as a plain C method with vectorcall arguments: it runs for every push
/// and every position row, and binding arguments through pybind11 (the keyword `code` above all)
/// costs about as much as the scan itself.
PyObject* get_security_method(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  PyObject* self = nargs > 0 ? args[0] : nullptr;
  PyObject* code = nargs > 1 ? args[1] : nullptr;
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "get_security() takes 2 positional arguments but %zd were given",
                 nargs);
    return nullptr;
  }
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const bool is_code =
        PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, "code") == 0;
    if (!is_code || code != nullptr) {
      PyErr_Format(PyExc_TypeError,
                   is_code ? "get_security() got multiple values for argument %R"
                           : "get_security() got an unexpected keyword argument %R",
                   keyword);
      return nullptr;
    }
    code = args[nargs + k];
  }
  if (self == nullptr || code == nullptr) {
    PyErr_SetString(PyExc_TypeError, self == nullptr
                                         ? "get_security() missing 1 required argument: 'self'"
                                         : "get_security() missing 1 required argument: 'code'");
    return nullptr;
  }
  try {
    return get_security(self, code).release().ptr();
  } catch (...) {
    restore_python_error();
  }
  return nullptr;
}

PyMethodDef get_security_def = {
    "get_security",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_security_method)),
    METH_FASTCALL | METH_KEYWORDS,
    "get_security(self, code: str) -> object\n\nThe configured security with exactly this code, or "
    "None."};

py::object get_quote(py::handle self, py::handle security) {
  return call_method(get_attr(self, nm.quote), nm.get, {security});
}

py::object get_orderbook(py::handle self, py::handle security) {
  return call_method(get_attr(self, nm.orderbook), nm.get, {security});
}

}  // namespace

SecurityLookup::SecurityLookup(py::handle self)
    : self_(self), method_(get_attr(self, nm.get_security)) {
  // A bound method around our own C function: nothing overrides get_security.
  PyObject* bound = method_.ptr();
  if (PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == self.ptr()) {
    PyObject* function = PyMethod_GET_FUNCTION(bound);
    own_ = PyCFunction_Check(function) &&
           PyCFunction_GET_FUNCTION(function) ==
               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_security_method));
  }
}

py::object SecurityLookup::walked_list() {
  if (!own_) return py::object();
  py::object securities = get_attr(self_, nm.securities);
  if (!PyList_CheckExact(securities.ptr())) return py::object();
  if (securities.ptr() != list_.ptr()) {
    list_ = securities;
    seen_.clear();
  }
  return securities;
}

const SecurityLookup::Seen& SecurityLookup::read_code(size_t at, PyObject* item) {
  Seen entry;
  entry.security = py::reinterpret_borrow<py::object>(item);
  entry.code = get_attr(entry.security, nm.code);
  // Any str compares by its characters (same_text): a subclass's as an exact str's.
  PyObject* code = entry.code.ptr();
  entry.ascii = PyUnicode_Check(code) && PyUnicode_IS_ASCII(code);
  if (entry.ascii) {
    entry.text = std::string_view(static_cast<const char*>(PyUnicode_DATA(code)),
                                  static_cast<size_t>(PyUnicode_GET_LENGTH(code)));
  }
  // Reading the code may have run Python code that changed the list: the entry is kept for
  // the item it was read from, the walk goes on by the list's live size.
  if (at >= seen_.size()) seen_.resize(at + 1);
  seen_[at] = std::move(entry);
  return seen_[at];
}

py::object SecurityLookup::find(py::handle code) {
  py::object securities = PyUnicode_Check(code.ptr()) ? walked_list() : py::object();
  if (!securities) return call_kw(method_, {}, kw.code, {code});
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(securities.ptr()); ++i) {
    const Seen& entry = seen_at(static_cast<size_t>(i), PyList_GET_ITEM(securities.ptr(), i));
    if (same_text(entry.code, code)) return entry.security;
  }
  return py::none();
}

std::optional<py::object> SecurityLookup::find_ascii(std::string_view code) {
  py::object securities = walked_list();
  if (!securities) return std::nullopt;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(securities.ptr()); ++i) {
    const Seen& entry = seen_at(static_cast<size_t>(i), PyList_GET_ITEM(securities.ptr(), i));
    // A code that is not all ASCII, or no str, differs from an ASCII text.
    if (entry.ascii && entry.text == code) return entry.security;
  }
  return py::object(py::none());
}

void attach_market_data(const GatewayClasses& classes, MemberSet& members) {
  intern_level_names();
  py::handle cls = classes.futu;
  add_fast_member<&process_quote>(members.futu, "process_quote", {"self", "content"});
  add_fast_member<&process_orderbook>(members.futu, "process_orderbook", {"self", "content"});
  add_member(members.futu, "get_security", make_instance_method(&get_security_def, py::handle()));
  add_member(members.futu, cls, "get_quote", &get_quote, py::arg("security"));
  add_member(members.futu, cls, "get_orderbook", &get_orderbook, py::arg("security"));
}

}  // namespace brokerlink
