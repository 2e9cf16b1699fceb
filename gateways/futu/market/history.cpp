// Historical bars: the framework-facing request, the window over the history service and the
// page sequence it drains.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/calendar.hpp"
#include "core/history_window.hpp"
#include "history_pages.hpp"
#include "support/fast_method.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "tables/numbers.hpp"
#include "tables/table.hpp"

namespace brokerlink {

namespace {

constexpr const char* kDateFormat = "%Y-%m-%d";

// The columns of the joined table, in this order; they become the Bar fields of the same names.
constexpr size_t kColumnCount = 6;
std::array<py::handle, kColumnCount> bar_columns() {
  return {nm.time_key, nm.open, nm.high, nm.low, nm.close, nm.volume};
}

// Our own _api_get_historical_bar and _api_req_historical_bar functions, and the defaults of
// the latter's last four arguments (kept for the life of the process), to recognise them behind
// `self.<name>` when nothing overrides them and then call them directly.
PyObject* own_get_historical_bar = nullptr;
PyObject* own_req_historical_bar = nullptr;
struct PageDefaults {
  py::handle autype, fields, max_count, extended_time;
} page_defaults;

// -- argument checks ------------------------------------------------------------------------

void require_text(py::handle value, const char* argument) {
  require_instance(value, &PyUnicode_Type, argument, "a str");
}

// -- the window -------------------------------------------------------------------------------

/// The newest rows of the six columns, as the pages hold them: the window is read in place, cell
/// by cell, and never copied. page_type is None when no page arrived.
class Window {
 public:
  py::object page_type = py::none();

  /// Keeps the newest `periods` rows of the pages, which come oldest first. Pages are read
  /// newest first, each length through its time_key column, until they hold `periods` rows;
  /// older pages are never read.
  Window(std::vector<py::object> pages, std::int64_t periods);
  Window(Window&&) = default;

  Py_ssize_t rows() const { return rows_; }
  /// Cell `row` (0: the oldest kept) of column c, in bar_columns order. Rows read in ascending
  /// order cost no search; any other order is read right too.
  py::object cell(size_t c, Py_ssize_t row) const;

 private:
  /// Rows [first, first + count) of one page read, whose six columns start at `columns`.
  struct Span {
    size_t columns;
    Py_ssize_t first, count;
  };
  std::vector<py::object> pages_;  // every page drained: they own the tables read
  std::vector<Table> tables_;      // the pages read, newest first
  std::vector<Column> columns_;    // their six columns, table after table
  std::vector<Span> spans_;        // the kept rows, oldest first
  Py_ssize_t rows_ = 0;
  mutable size_t span_ = 0;        // where the last cell was read: its span, and the window
  mutable Py_ssize_t base_ = 0;    // row the span starts at
};

Window::Window(std::vector<py::object> pages, std::int64_t periods) : pages_(std::move(pages)) {
  if (pages_.empty()) return;
  page_type = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(Py_TYPE(pages_.front().ptr())));

  const auto names = bar_columns();
  std::vector<Py_ssize_t> lengths;  // of the pages read, newest first
  tables_.reserve(pages_.size());
  columns_.reserve(kColumnCount * pages_.size());
  lengths.reserve(pages_.size());
  Py_ssize_t total = 0;
  for (size_t p = pages_.size(); p > 0 && total < periods; --p) {
    const Table& table = tables_.emplace_back(pages_[p - 1]);
    for (py::handle name : names) columns_.push_back(table.column(name));
    lengths.push_back(columns_[kColumnCount * (tables_.size() - 1)].size());
    if (lengths.back() > PY_SSIZE_T_MAX - total) {
      raise(PyExc_OverflowError, "the history pages claim more rows than can be counted");
    }
    total += lengths.back();
  }
  check_assertion(static_cast<std::int64_t>(total) >= periods, [&] {
    return "Data received is not sufficient to requested (" + std::to_string(total) + " < " +
           std::to_string(periods) + ").";
  });

  // Without assertions a short window is kept whole.
  rows_ = static_cast<Py_ssize_t>(std::min<std::int64_t>(total, periods));
  Py_ssize_t skip = total - rows_;  // older rows of the oldest page read, to pass over
  spans_.reserve(tables_.size());
  for (size_t p = tables_.size(); p > 0; --p) {
    if (lengths[p - 1] > skip) {
      spans_.push_back(Span{kColumnCount * (p - 1), skip, lengths[p - 1] - skip});
    }
    skip = std::max<Py_ssize_t>(skip - lengths[p - 1], 0);
  }
}

py::object Window::cell(size_t c, Py_ssize_t row) const {
  if (row < 0 || row >= rows_ || c >= kColumnCount) {
    raise(PyExc_IndexError, "row " + std::to_string(row) + " is outside the window");
  }
  if (row < base_) {  // an earlier row: search from the first span
    span_ = 0;
    base_ = 0;
  }
  while (span_ < spans_.size() && row - base_ >= spans_[span_].count) {
    base_ += spans_[span_].count;
    ++span_;
  }
  if (span_ == spans_.size()) {
    raise(PyExc_IndexError, "row " + std::to_string(row) + " is outside the window");
  }
  const Span& span = spans_[span_];
  return columns_[span.columns + c].at(span.first + row - base_);
}

/// The texts of the window that ends on day `today` and starts `days` before it, as strftime's
/// "%Y-%m-%d" gives them, when both days have four-digit years. The last texts made are kept
/// (held for the life of the process): requests of one size on one day share them.
bool window_texts(std::int64_t today, std::int64_t days, py::object& end, py::object& start) {
  static std::int64_t kept_today = 0, kept_days = -1;
  static PyObject* kept_end = nullptr;
  static PyObject* kept_start = nullptr;
  if (kept_end == nullptr || today != kept_today || days != kept_days) {
    if (days < 0 || days >= today) return false;
    std::optional<std::string> last = core::four_digit_day_text(today);
    std::optional<std::string> first = core::four_digit_day_text(today - days);
    if (!last || !first) return false;
    py::str last_text(*last), first_text(*first);
    Py_XDECREF(kept_end);
    Py_XDECREF(kept_start);
    kept_end = last_text.release().ptr();
    kept_start = first_text.release().ptr();
    kept_today = today;
    kept_days = days;
  }
  end = py::reinterpret_borrow<py::object>(kept_end);
  start = py::reinterpret_borrow<py::object>(kept_start);
  return true;
}

/// Every item of an iterable of pages.
std::vector<py::object> drain(py::handle pages) {
  std::vector<py::object> items;
  items.reserve(8);  // a window of one bar spans four pages
  py::object it = steal_or_throw(PyObject_GetIter(pages.ptr()));
  while (PyObject* page = PyIter_Next(it.ptr())) {
    items.push_back(py::reinterpret_steal<py::object>(page));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return items;
}

/// The request of one page sequence, its arguments checked.
HistoryRequest page_request(py::handle self, py::handle code, py::handle start, py::handle end,
                            py::handle ktype, py::handle autype, py::handle fields,
                            py::handle max_count, py::handle extended_time) {
  require_text(code, "code");
  require_text(start, "start");
  require_text(end, "end");
  require_instance(fields, &PyList_Type, "fields", "a list");
  py::object rows_per_page = integer_argument(max_count, "max_count");
  const int extended = PyObject_IsTrue(extended_time.ptr());
  if (extended < 0) throw py::error_already_set();

  auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
  return HistoryRequest{own(self),  own(code),   own(start),  own(end),     own(ktype),
                        own(autype), own(fields), rows_per_page, py::bool_(extended == 1)};
}

/// The page sequence of one history request, its arguments checked.
py::object api_req_historical_bar(py::handle self, py::handle code, py::handle start,
                                  py::handle end, py::handle ktype, py::handle autype,
                                  py::handle fields, py::handle max_count,
                                  py::handle extended_time) {
  return make_history_pages(
      page_request(self, code, start, end, ktype, autype, fields, max_count, extended_time));
}

/// _api_get_historical_bar without the table: checks, window dates, page sequence, newest rows.
/// `freq` is the frequency asked for, or null for the default "1Min"; `checked` the count of
/// `periods` when the caller checked it already.
Window historical_window(py::handle self, py::handle instrument, py::handle asset_type,
                         py::handle end_date, py::handle start_date, py::object periods,
                         py::handle freq_given, std::optional<std::int64_t> checked = {}) {
  py::object freq = py::reinterpret_borrow<py::object>(freq_given ? freq_given : nm.freq_1Min);
  require_text(instrument, "instrument");
  require_text(asset_type, "asset_type");
  require_text(end_date, "end_date");
  if (!start_date.is_none()) require_text(start_date, "start_date");
  const std::int64_t wanted = checked ? *checked : periods_argument(periods);

  const bool supported = equals(asset_type, nm.Equity_SEHK) || equals(asset_type, nm.Futures_HKFE);
  check_assertion(supported, [&] {
    return concat({py::str("Asset type "), asset_type, py::str(" is not supported.")});
  });

  core::BarFrequency frequency;
  py::handle ktype;
  if (equals(freq, nm.freq_1Min)) {
    frequency = core::BarFrequency::kOneMinute;
    ktype = pf.KLType_K_1M;
  } else if (equals(freq, nm.freq_1Day)) {
    frequency = core::BarFrequency::kOneDay;
    ktype = pf.KLType_K_DAY;
  } else {
    raise(PyExc_ValueError, concat({py::str("Freq "), freq, py::str(" is not supported.")}));
  }

  py::object end = py::reinterpret_borrow<py::object>(end_date);
  py::object start = py::reinterpret_borrow<py::object>(start_date);
  if (equals(end_date, nm.today)) {
    // One reading of the clock gives both ends of the window.
    const std::int64_t days = core::history_window_days(frequency, wanted);
    py::object now;
    std::optional<std::int64_t> today = standard_clock_day();
    if (!today) {
      now = local_now();
      if (Py_TYPE(now.ptr()) == reinterpret_cast<PyTypeObject*>(pf.datetime_class.ptr())) {
        today = day_of(now);
      }
    }
    // The days as strftime would give them; other years and clocks, and the errors of a window
    // outside the calendar, are Python's.
    if (!today || !window_texts(*today, days, end, start)) {
      if (!now) now = local_now();
      py::str format(kDateFormat);
      end = call_method(now, nm.strftime, {format});
      py::object span = call(pf.timedelta, {py::int_(days)});
      py::object earliest = steal_or_throw(PyNumber_Subtract(now.ptr(), span.ptr()));
      start = call_method(earliest, nm.strftime, {format});
    }
  }

  py::object request = get_attr(self, nm._api_req_historical_bar);
  if (is_bound_function(request, self, own_req_historical_bar)) {
    // Our own sequence, drained without making it.
    return Window(drain_history_pages(page_request(
                      self, instrument, start, end, ktype, page_defaults.autype,
                      page_defaults.fields, page_defaults.max_count, page_defaults.extended_time)),
                  wanted);
  }
  return Window(drain(call(request, {instrument, start, end, ktype})), wanted);
}

/// The joined table: the newest rows of the six columns, made with the pages' own table type.
py::object window_table(const Window& window) {
  py::dict data;
  const auto names = bar_columns();
  const Py_ssize_t rows = window.rows();
  for (size_t c = 0; c < kColumnCount; ++c) {
    py::list column = steal_or_throw<py::list>(PyList_New(rows));
    for (Py_ssize_t row = 0; row < rows; ++row) {
      PyList_SET_ITEM(column.ptr(), row, window.cell(c, row).release().ptr());
    }
    data[names[c]] = column;
  }
  return call(window.page_type, {data});
}

py::object api_get_historical_bar(py::handle self, py::handle instrument, py::handle asset_type,
                                  py::handle end_date, py::handle start_date, py::object periods,
                                  const py::kwargs& kwargs) {
  py::handle freq;
  if (!kwargs.is_none()) {
    freq = PyDict_GetItemWithError(kwargs.ptr(), nm.freq.ptr());
    if (!freq && PyErr_Occurred()) throw py::error_already_set();
  }
  Window window =
      historical_window(self, instrument, asset_type, end_date, start_date, periods, freq);
  if (window.page_type.is_none()) return py::none();
  return window_table(window);
}

// -- the framework-facing request -----------------------------------------------------------

/// "('1Day', '1Min')": each allowed value in single quotes.
py::str allowed_text(py::handle allowed) {
  py::list quoted;
  for (py::handle value : allowed) quoted.append(concat({py::str("'"), value, py::str("'")}));
  return concat({py::str("("), steal_or_throw(PyUnicode_Join(py::str(", ").ptr(), quoted.ptr())),
                 py::str(")")});
}

[[noreturn]] void raise_no_data(py::handle security) {
  raise(PyExc_RuntimeError, concat({py::str("No historical bars for "), get_attr(security, nm.code),
                                    py::str(": the broker returned no data.")}));
}

/// "<type name>_<exchange>". The last text made is kept with the two objects it was made of
/// (held for the life of the process): requests for one kind of security share it.
py::object asset_type_text(py::handle type_name, py::handle exchange) {
  static PyObject* kept_name = nullptr;
  static PyObject* kept_exchange = nullptr;
  static PyObject* kept_text = nullptr;
  if (type_name.ptr() != kept_name || exchange.ptr() != kept_exchange) {
    py::object text = concat({type_name, nm.underscore, exchange});
    // The old ones are released once the new ones are in place: releasing may run Python code.
    py::object old_name = py::reinterpret_steal<py::object>(kept_name);
    py::object old_exchange = py::reinterpret_steal<py::object>(kept_exchange);
    py::object old_text = py::reinterpret_steal<py::object>(kept_text);
    kept_name = type_name.inc_ref().ptr();
    kept_exchange = exchange.inc_ref().ptr();
    kept_text = text.release().ptr();
    return py::reinterpret_borrow<py::object>(kept_text);
  }
  return py::reinterpret_borrow<py::object>(kept_text);
}

/// One Bar per row; `cell_at(c, row)` reads column c (in bar_columns order) of a row. The five
/// values must be numbers.
template <typename CellAt>
py::list make_bars(py::handle security, Py_ssize_t rows, CellAt&& cell_at) {
  py::list bars = steal_or_throw<py::list>(PyList_New(rows));
  const auto names = bar_columns();
  auto value = [&](size_t c, Py_ssize_t row) {
    return number_cell(cell_at(c, row), names[c]);
  };
  for (Py_ssize_t row = 0; row < rows; ++row) {
    py::object when = call(pf.try_parsing_datetime, {cell_at(0, row)});
    py::object bar = call_kw(pf.Bar, {}, kw.bar,
                             {when, security, value(1, row), value(2, row), value(3, row),
                              value(4, row), value(5, row)});
    PyList_SET_ITEM(bars.ptr(), row, bar.release().ptr());
  }
  return bars;
}

py::list req_historical_bars(py::handle self, py::handle security, py::handle periods_given,
                             py::handle freq, py::handle /*cur_datetime*/,
                             py::handle trading_sessions, py::handle mode) {
  py::object periods = py::reinterpret_borrow<py::object>(periods_given);
  const std::int64_t wanted = periods_argument(periods);
  require_text(freq, "freq");
  if (!trading_sessions.is_none()) {
    require_instance(trading_sessions, &PyList_Type, "trading_sessions", "a list or None");
  }
  require_text(mode, "mode");

  if (pf.assertions) {  // like `assert`, the condition is not even evaluated under -O
    py::object allowed = get_attr(self, nm.KL_ALLOWED);
    const int found = PySequence_Contains(allowed.ptr(), freq.ptr());
    if (found < 0) throw py::error_already_set();
    check_assertion(found == 1, [&] {
      return concat({py::str("Parameter freq="), freq, py::str(" is Not supported. Only "),
                     allowed_text(allowed), py::str(" are allowed.")});
    });
  }
  if (equals(freq, nm.freq_1Day) && trading_sessions.is_none()) {
    raise(PyExc_ValueError, concat({py::str("Parameters trading_sessions is mandatory if freq="),
                                    freq, py::str(".")}));
  }

  py::handle security_class = reinterpret_cast<PyObject*>(Py_TYPE(security.ptr()));
  // type(security).__name__: a heap type of no other metaclass holds it as its name.
  py::object type_name =
      Py_IS_TYPE(security_class.ptr(), &PyType_Type) &&
              PyType_HasFeature(Py_TYPE(security.ptr()), Py_TPFLAGS_HEAPTYPE)
          ? py::reinterpret_borrow<py::object>(
                reinterpret_cast<PyHeapTypeObject*>(security_class.ptr())->ht_name)
          : get_attr(security_class, nm.dunder_name);
  py::object exchange = get_attr(security, nm.exchange);
  // An enumeration member's value is its `_value_`, read without the `value` property's call.
  const bool member =
      PyObject_TypeCheck(exchange.ptr(), reinterpret_cast<PyTypeObject*>(pf.Enum.ptr()));
  exchange = get_attr(exchange, member ? nm._value_ : nm.value);
  py::object asset_type = asset_type_text(type_name, exchange);
  py::object code = get_attr(security, nm.code);

  py::object fetch = get_attr(self, nm._api_get_historical_bar);
  if (is_bound_function(fetch, self, own_get_historical_bar)) {
    // Our own window: its rows are used as gathered, without a table in between to read again.
    Window window =
        historical_window(self, code, asset_type, nm.today, py::none(), periods, freq, wanted);
    if (window.page_type.is_none()) raise_no_data(security);
    return make_bars(security, window.rows(),
                     [&](size_t c, Py_ssize_t row) { return window.cell(c, row); });
  }

  // An override's table, read like any broker table.
  py::object table = call_kw(fetch, {code, asset_type}, kw.periods_freq, {periods, freq});
  if (table.is_none()) raise_no_data(security);
  const Table view(table);
  std::vector<Column> columns;
  columns.reserve(kColumnCount);
  const auto names = bar_columns();
  for (size_t c = 0; c < kColumnCount; ++c) columns.push_back(view.column(names[c]));
  const Py_ssize_t rows = columns[0].size();
  return make_bars(security, rows,
                   [&](size_t c, Py_ssize_t row) { return columns[c].at(row); });
}


}  // namespace

void attach_history(const GatewayClasses& classes, MemberSet& members) {
  init_history_pages();
  py::handle cls = classes.futu;

  add_fast_member<&req_historical_bars>(
      members.futu, "req_historical_bars",
      {"self", "security", "periods", "freq", "cur_datetime", "trading_sessions", "mode"},
      {py::none(), nm.direct});

  py::list default_fields;
  default_fields.append(pf.KL_FIELD_ALL);
  page_defaults = {pf.AuType_QFQ, default_fields.release(), py::int_(500).release(),
                   py::bool_(false).release()};
  auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
  py::object request = make_method(
      cls, "_api_req_historical_bar", &api_req_historical_bar, py::arg("code"),
      py::arg("start"), py::arg("end"), py::arg("ktype") = own(pf.KLType_K_DAY),
      py::arg("autype") = own(page_defaults.autype), py::arg("fields") = own(page_defaults.fields),
      py::arg("max_count") = own(page_defaults.max_count),
      py::arg("extended_time") = own(page_defaults.extended_time));
  own_req_historical_bar = own(method_function(request)).release().ptr();
  add_member(members.futu, "_api_req_historical_bar", request);

  py::object fetch = make_method(cls, "_api_get_historical_bar", &api_get_historical_bar,
                                 py::arg("instrument"), py::arg("asset_type"),
                                 py::arg("end_date") = "today", py::arg("start_date") = py::none(),
                                 py::arg("periods") = 1);
  own_get_historical_bar = own(method_function(fetch)).release().ptr();
  add_member(members.futu, "_api_get_historical_bar", fetch);
}

}  // namespace brokerlink
