// On-demand market data: the newest bar, the newest capital distribution, and the dispatcher
// that fetches either or both by data-field name.
#include <algorithm>
#include <vector>

#include "support/conversions.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "tables/numbers.hpp"
#include "tables/table.hpp"

namespace brokerlink {

namespace {

constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

/// datetime.datetime.strptime, looked up at each call so a replaced datetime class applies.
py::object strptime_function() {
  return get_attr(get_attr(pf.datetime_module, nm.datetime), nm.strptime);
}

/// The newest bar of the configured interval with the given price adjustment; None after a
/// broker failure (one output line).
py::object recent_bar(py::handle self, py::handle security, py::handle autype) {
  py::object bar_type = configured_bar_interval().sub_type;
  py::object code = get_attr(security, nm.code);
  py::object ctx = get_attr(self, nm.quote_ctx);
  py::object answer = call(get_attr(ctx, nm.get_cur_kline), {code, py::int_(1), bar_type, autype});
  py::object table = broker_data(answer, "get_recent_bar", code);
  if (!table) return py::none();
  const Table view(table);
  const Column time_key = view.column(nm.time_key);
  const Column open = view.column(nm.open);
  const Column high = view.column(nm.high);
  const Column low = view.column(nm.low);
  const Column close = view.column(nm.close);
  const Column volume = view.column(nm.volume);
  const Py_ssize_t rows = time_key.size();

  // Every row becomes a bar before the count is checked, so a malformed row reports itself.
  py::object strptime = strptime_function();
  py::str format(kTimeFormat);
  std::vector<py::object> bars;
  bars.reserve(static_cast<size_t>(std::min<Py_ssize_t>(rows, 4)));  // one bar is asked for
  for (Py_ssize_t i = 0; i < rows; ++i) {
    py::object when = call(strptime, {time_key.at(i), format});
    bars.push_back(call_kw(pf.Bar, {}, kw.bar,
                           {when, security, number_cell(open.at(i), nm.open),
                            number_cell(high.at(i), nm.high), number_cell(low.at(i), nm.low),
                            number_cell(close.at(i), nm.close),
                            number_cell(volume.at(i), nm.volume)}));
  }
  check_assertion(bars.size() == 1, [&] {
    return "We only get 1 kline, but received " + std::to_string(bars.size()) + " rows.";
  });
  if (bars.empty()) raise(PyExc_IndexError, "list index out of range");
  return bars.front();
}

py::object get_recent_bar(py::handle self, py::handle security) {
  return recent_bar(self, security, pf.AuType_QFQ);
}

/// The crypto gateway asks for unadjusted prices.
py::object get_recent_bar_crypto(py::handle self, py::handle security) {
  return recent_bar(self, security, pf.AuType_NONE);
}

py::object get_recent_capital_distribution(py::handle self, py::handle security) {
  py::object code = get_attr(security, nm.code);
  py::object ctx = get_attr(self, nm.quote_ctx);
  py::object answer = call(get_attr(ctx, nm.get_capital_distribution), {code});
  py::object data = broker_data(answer, "get_recent_capital_distribution", code);
  if (!data) return py::none();
  // Only the first row is read.
  const Table table(data);
  auto capital = [&](py::handle column) { return number_cell(table.cell(column, 0), column); };
  py::object when =
      call(strptime_function(), {table.cell(nm.update_time, 0), py::str(kTimeFormat)});
  return call_kw(pf.CapitalDistribution, {}, kw.capdist,
                 {when, security, capital(nm.capital_in_big), capital(nm.capital_in_mid),
                  capital(nm.capital_in_small), capital(nm.capital_out_big),
                  capital(nm.capital_out_mid), capital(nm.capital_out_small)});
}

/// Fetches the data fields named by `dfield` (or, without keyword arguments, by DATA_PATH):
/// the single record when one name was asked for, otherwise a map by name.
py::object get_recent_data(py::handle self, py::handle security, const py::kwargs& kwargs) {
  std::vector<py::object> names;
  if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
    const int has_dfield = PyDict_Contains(kwargs.ptr(), nm.dfield.ptr());
    if (has_dfield < 0) throw py::error_already_set();
    check_assertion(has_dfield == 1, [&] {
      return concat({py::str("`dfield` should be passed in as kwargs, but kwargs="), kwargs});
    });
    // Without assertions a missing `dfield` is the KeyError of the lookup.
    names.push_back(get_item(kwargs, nm.dfield));
  } else {
    // Iterating a mapping gives its keys, in its order.
    for (py::handle name : pf.DATA_PATH) names.push_back(py::reinterpret_borrow<py::object>(name));
  }

  py::dict fetched;
  for (const py::object& name : names) {
    if (equals(name, nm.kline)) {
      fetched[nm.kline] = call_method(self, nm.get_recent_bar, {security});
    } else if (equals(name, nm.capdist)) {
      fetched[nm.capdist] = call_method(self, nm.get_recent_capital_distribution, {security});
    }
  }
  // A single unknown name is a lookup error naming it.
  if (names.size() == 1) return get_item(fetched, names.front());
  return std::move(fetched);
}

}  // namespace

void attach_recent_data(const GatewayClasses& classes, MemberSet& members) {
  add_member(members.futu, classes.futu, "get_recent_bar", &get_recent_bar, py::arg("security"));
  add_member(members.futu, classes.futu, "get_recent_capital_distribution",
             &get_recent_capital_distribution, py::arg("security"));
  add_member(members.futu, classes.futu, "get_recent_data", &get_recent_data,
             py::arg("security"));
  add_member(members.crypto, classes.crypto, "get_recent_bar", &get_recent_bar_crypto,
             py::arg("security"));
}

}  // namespace brokerlink
