// Fills the interned-name table and the keyword-name tuples once, at load.
#include "names.hpp"

#include <initializer_list>

#include "pyhelpers.hpp"

namespace brokerlink {

// Both tables hold null handles until init_names has run, so nothing may read them during static
// initialisation.
Names nm;
KwNames kw;

namespace {

// The tuple gets its own reference to each item, because PyTuple_SET_ITEM steals one and the
// handles in `nm` are only borrowed. A null handle would be stored as a null item without any
// error, so the names have to be interned before this runs.
py::handle tuple_of(std::initializer_list<py::handle> items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (py::handle h : items) PyTuple_SET_ITEM(t, i++, h.inc_ref().ptr());
  // The new reference is turned into a plain handle and never released, which is what lets `kw`
  // hand it out as borrowed.
  return t;  // kept for the life of the process
}

}  // namespace

// The order matters: the tuples copy handles out of `nm`, so both name lists are expanded first. A
// second call would build new tuples and leave the earlier ones allocated.
void init_names() {
// The identifier is also the text: the entry `volume` expands to nm.volume =
// intern_kept("volume").
#define BROKERLINK_INTERN(n) nm.n = pyhelpers::intern_kept(#n);
// Here the text is given apart from the identifier: nm.freq_1Min receives "1Min", which could not
// be a member name.
#define BROKERLINK_INTERN_AS(n, text) nm.n = pyhelpers::intern_kept(text);
  BROKERLINK_NAMES(BROKERLINK_INTERN)
  BROKERLINK_NAMES_AS(BROKERLINK_INTERN_AS)
#undef BROKERLINK_INTERN
#undef BROKERLINK_INTERN_AS

  kw.quote = tuple_of({nm.security, nm.exchange, nm.datetime, nm.last_price, nm.open_price,
                       nm.high_price, nm.low_price, nm.prev_close_price, nm.volume, nm.turnover,
                       nm.turnover_rate, nm.amplitude, nm.suspension, nm.price_spread,
                       nm.sec_status});
  // Callers pass values in exactly this order, so a change to any tuple here must be made at its
  // call sites too.
  kw.orderbook = tuple_of({nm.security, nm.exchange, nm.datetime});
  kw.bar = tuple_of({nm.datetime, nm.security, nm.open, nm.high, nm.low, nm.close, nm.volume});
  kw.capdist = tuple_of({nm.datetime, nm.security, nm.capital_in_big, nm.capital_in_mid,
                         nm.capital_in_small, nm.capital_out_big, nm.capital_out_mid,
                         nm.capital_out_small});
  kw.deal = tuple_of({nm.security, nm.direction, nm.offset, nm.order_type, nm.updated_time,
                      nm.filled_avg_price, nm.filled_quantity, nm.dealid, nm.orderid});
  kw.position = tuple_of({nm.security, nm.direction, nm.holding_price, nm.quantity,
                          nm.update_time});
  kw.security = tuple_of({nm.code, nm.security_name});
  kw.commodity = tuple_of({nm.code, nm.security_name, nm.lot_size, nm.exchange});
  kw.host_port = tuple_of({nm.host, nm.port});
  kw.host_port_filter = tuple_of({nm.host, nm.port, nm.filter_trdmarket});
  kw.host_port_firm = tuple_of({nm.host, nm.port, nm.security_firm});
  kw.host_port_filter_firm = tuple_of({nm.host, nm.port, nm.filter_trdmarket, nm.security_firm});
  kw.subscribe_push = tuple_of({nm.subscribe_push});
  kw.trd_env = tuple_of({nm.trd_env});
  kw.trd_env_acc_id = tuple_of({nm.trd_env, nm.acc_id});
  kw.place_order = tuple_of({nm.price, nm.qty, nm.code, nm.trd_side, nm.order_type, nm.trd_env,
                             nm.remark});
  // acc_id stands before remark, so this is not kw.place_order with a name appended, and a value
  // list for one cannot simply be extended for the other.
  kw.place_order_acc_id = tuple_of({nm.price, nm.qty, nm.code, nm.trd_side, nm.order_type,
                                    nm.trd_env, nm.acc_id, nm.remark});
  kw.history = tuple_of({nm.code, nm.start, nm.end, nm.ktype, nm.autype, nm.fields,
                         nm.max_count, nm.extended_time});
  // Here the extra name does come last: the first eight values are those of kw.history, and the
  // page key is the ninth.
  kw.history_page = tuple_of({nm.code, nm.start, nm.end, nm.ktype, nm.autype, nm.fields,
                              nm.max_count, nm.extended_time, nm.page_req_key});
  kw.periods_freq = tuple_of({nm.periods, nm.freq});
  kw.code = tuple_of({nm.code});
  kw.cached_list = tuple_of({nm.trd_env, nm.refresh_cache});
  kw.since = tuple_of({nm.start, nm.trd_env});
  kw.cached_list_acc_id = tuple_of({nm.trd_env, nm.refresh_cache, nm.acc_id});
  kw.since_acc_id = tuple_of({nm.start, nm.trd_env, nm.acc_id});
  // Here end sits between start and trd_env, so the value list of kw.since does not fit as a
  // prefix.
  kw.between = tuple_of({nm.start, nm.end, nm.trd_env});
  kw.between_acc_id = tuple_of({nm.start, nm.end, nm.trd_env, nm.acc_id});
}

}  // namespace brokerlink
