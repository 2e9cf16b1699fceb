// Interned Python names: every attribute, column, keyword and configuration key the module uses.
#pragma once

#include <pybind11/pybind11.h>

namespace brokerlink {
namespace py = pybind11;

// One list, sorted, one entry a line; each entry is the Python text of the name. Filled once at
// load and never released (the table lives as long as the process, so no destructor runs after
// the interpreter is gone).
#define BROKERLINK_NAMES(X)          \
  X(ALL)                             \
  X(Ask)                             \
  X(BUY)                             \
  X(Bid)                             \
  X(CANCEL)                          \
  X(CANCELLED)                       \
  X(CANCELLED_ALL)                   \
  X(CANCELLED_PART)                  \
  X(CANCELLING_ALL)                  \
  X(CANCELLING_PART)                 \
  X(CRYPTO)                          \
  X(DELETED)                         \
  X(DISABLED)                        \
  X(Equity_SEHK)                     \
  X(FAILED)                          \
  X(FILLED)                          \
  X(FILLED_ALL)                      \
  X(FILLED_PART)                     \
  X(FILL_CANCELLED)                  \
  X(Futu)                            \
  X(Futucrypto)                      \
  X(Futufutures)                     \
  X(Futures_HKFE)                    \
  X(KL_ALLOWED)                      \
  X(K_1M)                            \
  X(K_DAY)                           \
  X(LIMIT)                           \
  X(LIVETRADE)                       \
  X(LONG)                            \
  X(MARKET)                          \
  X(NAME)                            \
  X(NONE)                            \
  X(NORMAL)                          \
  X(ORDER_BOOK)                      \
  X(PART_FILLED)                     \
  X(QFQ)                             \
  X(QUOTE)                           \
  X(REAL)                            \
  X(SELL)                            \
  X(SHORT)                           \
  X(SHORT_INTEREST_RATE)             \
  X(SIMULATE)                        \
  X(SUBMITTED)                       \
  X(SUBMITTING)                      \
  X(SUBMIT_FAILED)                   \
  X(TIMEOUT)                         \
  X(TIME_STEP)                       \
  X(UNKNOWN)                         \
  X(UNSUBMITTED)                     \
  X(WAITING_SUBMIT)                  \
  X(_api_get_historical_bar)         \
  X(_api_req_historical_bar)         \
  X(_catch_up)                       \
  X(_catch_up_base_delay)            \
  X(_data)                           \
  X(_mgr)                            \
  X(_mgr_locs)                       \
  X(_ndarray)                        \
  X(_order_records)                  \
  X(_pa_array)                       \
  X(_push_handler_classes)           \
  X(_range)                          \
  X(_reconnect_state)                \
  X(_trade_accounts)                 \
  X(_trade_mode)                     \
  X(_unknown_orders)                 \
  X(_value_)                         \
  X(acc_id)                          \
  X(acc_status)                      \
  X(accinfo_query)                   \
  X(amplitude)                       \
  X(args)                            \
  X(as_array)                        \
  X(autype)                          \
  X(available_cash)                  \
  X(available_funds)                 \
  X(axes)                            \
  X(blocks)                          \
  X(cancel)                          \
  X(capdist)                         \
  X(capital_in_big)                  \
  X(capital_in_mid)                  \
  X(capital_in_small)                \
  X(capital_out_big)                 \
  X(capital_out_mid)                 \
  X(capital_out_small)               \
  X(cash)                            \
  X(close)                           \
  X(code)                            \
  X(columns)                         \
  X(connect_quote)                   \
  X(connect_trade)                   \
  X(cost_price)                      \
  X(create_time)                     \
  X(daemon)                          \
  X(data_date)                       \
  X(data_time)                       \
  X(datetime)                        \
  X(deal_id)                         \
  X(deal_list_query)                 \
  X(dealid)                          \
  X(deals)                           \
  X(dealt_avg_price)                 \
  X(dealt_qty)                       \
  X(dfield)                          \
  X(direct)                          \
  X(direction)                       \
  X(dtype)                           \
  X(end)                             \
  X(equals)                          \
  X(exceptions)                      \
  X(exchange)                        \
  X(expiry_date)                     \
  X(extended_time)                   \
  X(fees)                            \
  X(fields)                          \
  X(filename)                        \
  X(filename2)                       \
  X(filled_avg_price)                \
  X(filled_quantity)                 \
  X(filter_trdmarket)                \
  X(format_exception)                \
  X(freq)                            \
  X(futu_trd_env)                    \
  X(gateway)                         \
  X(gateway_name)                    \
  X(get)                             \
  X(get_acc_list)                    \
  X(get_all_broker_positions)        \
  X(get_capital_distribution)        \
  X(get_cur_kline)                   \
  X(get_loc)                         \
  X(get_recent_bar)                  \
  X(get_recent_capital_distribution) \
  X(get_security)                    \
  X(high)                            \
  X(high_price)                      \
  X(history_deal_list_query)         \
  X(history_order_list_query)        \
  X(holding_price)                   \
  X(host)                            \
  X(ident)                           \
  X(iget_values)                     \
  X(iloc)                            \
  X(index)                           \
  X(indexer)                         \
  X(is_alive)                        \
  X(isnative)                        \
  X(itemsize)                        \
  X(join)                            \
  X(kind)                            \
  X(kline)                           \
  X(ktype)                           \
  X(last_price)                      \
  X(lot_size)                        \
  X(low)                             \
  X(low_price)                       \
  X(maintenance_margin)              \
  X(max_count)                       \
  X(max_power_short)                 \
  X(modify_order)                    \
  X(msg)                             \
  X(name)                            \
  X(ndim)                            \
  X(net_cash_power)                  \
  X(now)                             \
  X(offset)                          \
  X(on_api_socket_reconnected)       \
  X(on_recv_rsp)                     \
  X(open)                            \
  X(open_price)                      \
  X(order_id)                        \
  X(order_list_query)                \
  X(order_status)                    \
  X(order_type)                      \
  X(orderbook)                       \
  X(orderid)                         \
  X(orders)                          \
  X(page_req_key)                    \
  X(path)                            \
  X(periods)                         \
  X(place_order)                     \
  X(port)                            \
  X(position_list_query)             \
  X(position_side)                   \
  X(power)                           \
  X(prev_close_price)                \
  X(price)                           \
  X(price_spread)                    \
  X(process_deal)                    \
  X(process_order)                   \
  X(process_orderbook)               \
  X(process_quote)                   \
  X(put)                             \
  X(pwd_unlock)                      \
  X(qty)                             \
  X(quantity)                        \
  X(quote)                           \
  X(quote_ctx)                       \
  X(reason)                          \
  X(reconcile)                       \
  X(refresh_cache)                   \
  X(remark)                          \
  X(request_history_kline)           \
  X(sec_status)                      \
  X(securities)                      \
  X(security)                        \
  X(security_firm)                   \
  X(security_name)                   \
  X(set_handler)                     \
  X(sim_acc_type)                    \
  X(start)                           \
  X(status)                          \
  X(stock_name)                      \
  X(strftime)                        \
  X(strptime)                        \
  X(subscribe)                       \
  X(subscribe_push)                  \
  X(suspension)                      \
  X(svr_recv_time_ask)               \
  X(svr_recv_time_bid)               \
  X(text)                            \
  X(time_key)                        \
  X(today)                           \
  X(tolist)                          \
  X(toordinal)                       \
  X(trade_mode)                      \
  X(trading_sessions)                \
  X(trd_ctx)                         \
  X(trd_env)                         \
  X(trd_side)                        \
  X(trdmarket_auth)                  \
  X(turnover)                        \
  X(turnover_rate)                   \
  X(type)                            \
  X(unlock_trade)                    \
  X(unrealized_pl)                   \
  X(unrealized_pnl)                  \
  X(update_time)                     \
  X(updated_time)                    \
  X(value)                           \
  X(values)                          \
  X(volume)

// Names that are not valid C++ identifiers, with the identifier used for them.
#define BROKERLINK_NAMES_AS(Y)       \
  Y(dunder_doc, "__doc__")           \
  Y(dunder_init, "__init__")         \
  Y(dunder_module, "__module__")     \
  Y(dunder_name, "__name__")         \
  Y(dunder_notes, "__notes__")       \
  Y(dunder_qualname, "__qualname__") \
  Y(dunder_repr, "__repr__")        \
  Y(empty_text, "")                  \
  Y(freq_1Day, "1Day")               \
  Y(freq_1Min, "1Min")               \
  Y(underscore, "_")

/// Borrowed handles to interned strings; valid for the life of the process.
struct Names {
// Each list entry becomes one member, so `volume` yields `py::handle volume;`. Adding a name to
// the list is enough to declare it here and fill it in init_names, and the two cannot drift apart.
#define BROKERLINK_DECLARE(n) py::handle n;
// The text is dropped here and matters only when init_names interns it.
#define BROKERLINK_DECLARE_AS(n, text) py::handle n;
  // Both lists expand into the same struct, so an identifier may occur once across the two; a
  // repeat fails to compile as a duplicate member.
  BROKERLINK_NAMES(BROKERLINK_DECLARE)
  BROKERLINK_NAMES_AS(BROKERLINK_DECLARE_AS)
#undef BROKERLINK_DECLARE
#undef BROKERLINK_DECLARE_AS
};

/// Keyword-name tuples of the record constructors and broker calls, built once from `nm`.
struct KwNames {
  // Fifteen names, the longest tuple here. With no positional arguments, call_kw needs 15 + 1 = 16
  // slots, still within the 24 it has on the stack. As with every tuple below, call_kw and
  // call_method_kw compare only the number of names and values, so two swapped values pass
  // unnoticed.
  py::handle quote;          // Quote(security=..., ..., sec_status=...)
  // These are also the first three names of `quote`, in the same order.
  py::handle orderbook;      // OrderBook(security, exchange, datetime)
  // datetime comes before security here, the reverse of `quote` and `orderbook`. The four prices
  // run open, high, low, close, and a swap among them would raise no error.
  py::handle bar;            // Bar(datetime, security, open, high, low, close, volume)
  // Eight names: datetime and security, then the three inflows from big to small, then the three
  // outflows in the same order.
  py::handle capdist;        // CapitalDistribution(datetime, security, capital_*)
  // Nine names. The average price comes before the quantity, and dealid before orderid; these
  // neighbours are easy to swap without any error from the count check.
  py::handle deal;           // Deal(security, ..., orderid)
  // holding_price precedes quantity, and the last name is update_time, whereas `deal` uses
  // updated_time. The two are separate entries in the name list and cannot stand in for each
  // other.
  py::handle position;       // PositionData(security, direction, holding_price, quantity, update_time)
  // The keyword is security_name; stock_name is a separate entry in the name list.
  py::handle security;       // Security(code, security_name)
  // Starts with the two names of `security`, then adds lot_size and exchange, so values for a
  // plain security can be extended at the end.
  py::handle commodity;      // Commodity(code, security_name, lot_size, exchange)
  // The base of the four host tuples. The other three append to it, so host and port are the first
  // two values in all of them.
  py::handle host_port;      // OpenXxxContext(host=..., port=...)
  // Three names, as in `host_port_firm`. Picking the wrong one of the two passes the count check
  // and sends the third value under the wrong keyword.
  py::handle host_port_filter;  // OpenSecTradeContext(host=..., port=..., filter_trdmarket=...)
  // Also three names, with security_firm in the place where `host_port_filter` has
  // filter_trdmarket.
  py::handle host_port_firm;    // OpenXxxContext(host=..., port=..., security_firm=...)
  // Four names: the market filter is third and the firm fourth, so the firm's value moves one
  // place compared with `host_port_firm`.
  py::handle host_port_filter_firm;  // the securities context with both
  // A tuple even for a single name, because vectorcall takes keyword names only as a tuple. The
  // codes and types go in as positional arguments: call_kw then fills 2 + 1 values and leaves one
  // slot free in front, 4 in all.
  py::handle subscribe_push; // subscribe(codes, types, subscribe_push=True)
  // Positional arguments are not counted against this tuple, so it serves calls with none as well
  // as calls with several; exactly one keyword value must follow them.
  py::handle trd_env;        // accinfo_query(trd_env=...), modify_order(..., trd_env=...)
  // acc_id is appended after trd_env, so the first value stays the same whether or not the account
  // is named.
  py::handle trd_env_acc_id; // the same naming the account: trd_env=..., acc_id=...
  // Seven names, price first and code third. Every argument is named, so the order only has to
  // agree with the value list, not with the signature of the function called.
  py::handle place_order;    // place_order(price, qty, code, trd_side, order_type, trd_env, remark)
  // Eight names. acc_id takes the seventh place and moves remark to the eighth, so the values need
  // their own list: using the seven of `place_order` raises SystemError, and appending the account
  // at the end would swap it with the remark.
  py::handle place_order_acc_id;  // the same, acc_id before remark
  // Eight names, start and end directly after code. With self in front, call_method_kw uses 8 + 1
  // = 9 slots.
  py::handle history;        // request_history_kline(code, start, end, ktype, autype, fields, max_count, extended_time)
  // Nine names: page_req_key is appended, so a loop over pages can keep the first eight values and
  // change just the last.
  py::handle history_page;   // the same plus page_req_key
  // The instrument and asset type are positional and come first in the slots. With call_kw that is
  // 2 positional values, then periods, then freq, and one free slot in front: 5 in all.
  py::handle periods_freq;   // _api_get_historical_bar(instrument, asset_type, periods=..., freq=...)
  // A single name shared by `security` and `commodity` as their first; it is the same interned
  // string, not a copy.
  py::handle code;           // get_security(code=...)
  // trd_env comes first here but second in `since`. Both tuples have two names, so passing the
  // values of one with the other gets past the count check.
  py::handle cached_list;    // order_list_query / deal_list_query(trd_env=..., refresh_cache=...)
  // start, then trd_env. No end is named, so the called function applies its own default for it.
  py::handle since;          // history_order_list_query / history_deal_list_query(start=..., ...)
  // Three names with the account last, so it extends the values of `cached_list` at the end.
  py::handle cached_list_acc_id;  // the same two naming the account: ..., acc_id=...
  // Three names: start, trd_env, acc_id. `between` also has three, with other names in the second
  // and third places, so the count check cannot tell them apart.
  py::handle since_acc_id;
  // Three names, with end in second place; trd_env is therefore third, not second as in `since`.
  py::handle between;        // the same with start=..., end=..., ...
  // Four names: the values of `between` followed by the account.
  py::handle between_acc_id;
};

// Defined in names.cpp. The handles own nothing: code that stores one in a place that releases its
// reference, such as a tuple item, must take a reference first.
extern Names nm;
// Pass these tuples on as they are. They are shared by every call that uses them and must not be
// changed or released.
extern KwNames kw;

/// Interns every name and builds the keyword tuples. GIL must be held; call once at load.
void init_names();

}  // namespace brokerlink
