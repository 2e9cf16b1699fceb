"""Tables and pushes as the broker client delivers them, with defaults so that a
test states only what differs.

Overrides must name real columns (a typo raises KeyError). An int given for a
float column is turned into a float, as the client delivers doubles there; any
other value ("N/A", None, NaN, ...) is kept as given, so the column dtype comes
out as the client's would.
"""
import math
from datetime import datetime, timedelta

from futu.tables import (
    ACCINFO_COLUMNS, CAPITAL_DISTRIBUTION_COLUMNS, CUR_KLINE_COLUMNS, DEAL_LIST_COLUMNS,
    DEAL_PUSH_COLUMNS, HISTORY_KLINE_COLUMNS, MODIFY_ORDER_COLUMNS, ORDER_LIST_COLUMNS,
    ORDER_PUSH_COLUMNS, PLACE_ORDER_COLUMNS, POSITION_COLUMNS, QUOTE_COLUMNS, make_table,
)

def same(a, b):
    """Whether a read gave what the table holds: the same type and value (NaN is NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a is b or a == b


MINUTE = timedelta(minutes=1)
DAY = timedelta(days=1)
_STEPS = {"minute": MINUTE, "day": DAY}

DEFAULT_CODE = "HK.00700"
DEFAULT_NAME = "TENCENT"
DEFAULT_ORDER_ID = "8851253467412108811"
DEFAULT_DEAL_ID = 2690738476537806849
DEFAULT_RECV_TIME = "2024-05-02 10:30:00.147"

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def _merge(defaults, overrides):
    unknown = [k for k in overrides if k not in defaults]
    if unknown:
        raise KeyError(f"not a column of this table: {unknown}")
    row = dict(defaults)
    for key, value in overrides.items():
        if isinstance(defaults[key], float) and isinstance(value, int) and not isinstance(value, bool):
            value = float(value)
        row[key] = value
    return row


def _na(*columns):
    return {c: "N/A" for c in columns}


# -- quotes -------------------------------------------------------------------

_QUOTE_DEFAULTS = {
    "code": DEFAULT_CODE, "name": DEFAULT_NAME,
    "data_date": "2024-05-02", "data_time": "10:30:00",
    "last_price": 380.2, "open_price": 378.0, "high_price": 382.4, "low_price": 377.6,
    "prev_close_price": 376.8, "volume": 12345600, "turnover": 4687654321.0,
    "turnover_rate": 0.131, "amplitude": 1.274, "suspension": False,
    "listing_date": "2004-06-16", "price_spread": 0.2, "dark_status": "N/A",
    "sec_status": "NORMAL",
}
_QUOTE_DEFAULTS.update(_na(*(c for c in QUOTE_COLUMNS if c not in _QUOTE_DEFAULTS)))


def quote_push(*rows, **common):
    """Quote push content: one row per dict in rows (one default row if none);
    common overrides apply to every row, a row's own overrides win."""
    rows = rows or ({},)
    return make_table(QUOTE_COLUMNS, [_merge(_QUOTE_DEFAULTS, {**common, **row}) for row in rows])


# -- order book -----------------------------------------------------------------

def _level(level):
    """(price, volume[, order_count[, details]]) -> the client's 4-tuple."""
    price, volume, *rest = level
    count = rest[0] if len(rest) > 0 else 1
    details = rest[1] if len(rest) > 1 else {}
    return float(price), int(volume), int(count), dict(details)


def orderbook_push(code=DEFAULT_CODE, bids=((380.0, 1200, 4),), asks=((380.2, 800, 3),),
                   bid_time=DEFAULT_RECV_TIME, ask_time=DEFAULT_RECV_TIME, name=DEFAULT_NAME):
    """Order-book push content; levels best first. Receive times may be "" (unknown)."""
    return {
        "code": code, "name": name,
        "svr_recv_time_bid": bid_time, "svr_recv_time_ask": ask_time,
        "Bid": [_level(b) for b in bids], "Ask": [_level(a) for a in asks],
    }


# -- orders and deals -------------------------------------------------------------

_ORDER_COMMON = {
    "code": DEFAULT_CODE, "stock_name": DEFAULT_NAME, "trd_side": "BUY",
    "order_type": "NORMAL", "order_id": DEFAULT_ORDER_ID, "qty": 100.0, "price": 380.2,
    "create_time": "2024-05-02 10:30:00", "updated_time": "2024-05-02 10:30:00",
    "dealt_qty": 0.0, "dealt_avg_price": 0.0, "last_err_msg": "", "remark": "",
    "time_in_force": "DAY", "fill_outside_rth": False, "session": "N/A",
    "aux_price": "N/A", "trail_type": "N/A", "trail_value": "N/A", "trail_spread": "N/A",
    "currency": "HKD", "jp_acc_type": "N/A",
}

_ORDER_PUSH_DEFAULTS = {**_ORDER_COMMON, "trd_env": "REAL", "order_status": "SUBMITTED",
                        "trd_market": "HK"}
_PLACE_ORDER_DEFAULTS = {**_ORDER_COMMON, "order_status": "SUBMITTING"}


def order_push(**overrides):
    """Order push content: a one-row table."""
    return make_table(ORDER_PUSH_COLUMNS, [_merge(_ORDER_PUSH_DEFAULTS, overrides)])


def place_order_result(order_id=DEFAULT_ORDER_ID, **overrides):
    """The table of a successful place_order; order_id is always a str."""
    return make_table(PLACE_ORDER_COLUMNS,
                      [_merge(_PLACE_ORDER_DEFAULTS, {"order_id": str(order_id), **overrides})])


def modify_order_result(order_id=DEFAULT_ORDER_ID, trd_env="REAL"):
    return make_table(MODIFY_ORDER_COLUMNS, [{"trd_env": trd_env, "order_id": str(order_id)}])


_DEAL_PUSH_DEFAULTS = {
    "trd_env": "REAL", "code": DEFAULT_CODE, "stock_name": DEFAULT_NAME,
    "deal_id": DEFAULT_DEAL_ID, "order_id": DEFAULT_ORDER_ID, "qty": 100.0, "price": 380.2,
    "trd_side": "BUY", "create_time": "2024-05-02 10:30:01", "counter_broker_id": 0,
    "counter_broker_name": "", "trd_market": "HK", "status": "OK", "jp_acc_type": "N/A",
}


def deal_push(**overrides):
    """Deal push content: a one-row table; deal_id an int, order_id a str."""
    return make_table(DEAL_PUSH_COLUMNS, [_merge(_DEAL_PUSH_DEFAULTS, overrides)])


_ORDER_LIST_DEFAULTS = {**_ORDER_COMMON, "order_market": "HK", "order_status": "SUBMITTED",
                        "expire_time": "N/A", "amount": "N/A", "strategy_type": "N/A",
                        "combo_legs": []}


def order_list_table(rows=({},)):
    """An order_list_query or history_order_list_query table: one row per dict of overrides;
    no trd_env or trd_market column."""
    return make_table(ORDER_LIST_COLUMNS, [_merge(_ORDER_LIST_DEFAULTS, row) for row in rows])


_DEAL_LIST_DEFAULTS = {k: v for k, v in _DEAL_PUSH_DEFAULTS.items()
                       if k not in ("trd_env", "trd_market")}
_DEAL_LIST_DEFAULTS["deal_market"] = "HK"


def deal_list_table(rows=({},)):
    """A deal_list_query table: one row per dict of overrides; deal_id an int column."""
    return make_table(DEAL_LIST_COLUMNS, [_merge(_DEAL_LIST_DEFAULTS, row) for row in rows])


# -- bars and capital flow ------------------------------------------------------------

_KLINE_DEFAULTS = {
    "code": DEFAULT_CODE, "name": DEFAULT_NAME, "time_key": "2024-05-02 10:30:00",
    "open": 380.0, "close": 380.2, "high": 380.4, "low": 379.8, "volume": 120000,
    "turnover": 45624000.0, "pe_ratio": 15.2, "turnover_rate": 0.001, "last_close": 380.0,
}


def kline_table(rows=({},)):
    """get_cur_kline's table: one row per dict of overrides, oldest first."""
    return make_table(CUR_KLINE_COLUMNS, [_merge(_KLINE_DEFAULTS, row) for row in rows])


_CAPITAL_DEFAULTS = {
    "capital_in_super": 1.52e9, "capital_in_big": 8.1e8, "capital_in_mid": 3.3e8,
    "capital_in_small": 1.2e8, "capital_out_super": 1.44e9, "capital_out_big": 7.9e8,
    "capital_out_mid": 3.6e8, "capital_out_small": 1.1e8,
    "update_time": "2024-05-02 10:30:00",
}


def capital_table(**overrides):
    """get_capital_distribution's one-row table (row label 0)."""
    return make_table(CAPITAL_DISTRIBUTION_COLUMNS, [_merge(_CAPITAL_DEFAULTS, overrides)])


def history_page(start_time, n, step=MINUTE, code=DEFAULT_CODE, name=DEFAULT_NAME,
                 start_price=380.0):
    """A request_history_kline page of n bars from start_time, step apart.

    start_time is a datetime or a "yyyy-MM-dd HH:mm:ss" text; step a timedelta,
    "minute" or "day". Every bar differs (prices rise 0.1 a bar, volume by 1),
    so tests can tell which bars landed where.
    """
    step = _STEPS.get(step, step)
    if isinstance(start_time, str):
        start_time = datetime.strptime(start_time, TIME_FORMAT)
    rows = []
    for i in range(n):
        open_ = round(start_price + 0.1 * i, 4)
        close = round(open_ + 0.05, 4)
        volume = 1000 + i
        rows.append({
            "code": code, "name": name,
            "time_key": (start_time + i * step).strftime(TIME_FORMAT),
            "open": open_, "close": close, "high": round(close + 0.1, 4),
            "low": round(open_ - 0.1, 4), "pe_ratio": 15.0, "turnover_rate": 0.001,
            "volume": volume, "turnover": round(volume * close, 4), "change_rate": 0.01,
            "last_close": round(open_ - 0.05, 4),
        })
    return make_table(HISTORY_KLINE_COLUMNS, rows)


# -- account ------------------------------------------------------------------------------

_ACCINFO_DEFAULTS = {
    "power": 500000.0, "max_power_short": 300000.0, "net_cash_power": 450000.0,
    "total_assets": 1000000.0, "securities_assets": 1000000.0, "fund_assets": 0.0,
    "bond_assets": 0.0, "cash": 400000.0, "market_val": 600000.0, "long_mv": 600000.0,
    "short_mv": 0.0, "pending_asset": 0.0, "interest_charged_amount": 0.0,
    "frozen_cash": 0.0, "avl_withdrawal_cash": 400000.0, "max_withdrawal": 400000.0,
    "currency": "HKD", "available_funds": 350000.0, "unrealized_pl": 12000.0,
    "realized_pl": 3000.0, "risk_level": "N/A", "risk_status": "LEVEL3",
    "initial_margin": 150000.0, "margin_call_margin": 120000.0,
    "maintenance_margin": 100000.0,
    "is_pdt": "N/A", "pdt_seq": "N/A", "beginning_dtbp": "N/A", "remaining_dtbp": "N/A",
    "dt_call_amount": "N/A", "dt_status": "N/A",
}
_ACCINFO_DEFAULTS.update({c: 0.0 for c in ACCINFO_COLUMNS if c not in _ACCINFO_DEFAULTS})


def accinfo_table(**overrides):
    """accinfo_query's one-row table; give "N/A" for fields the server omits."""
    return make_table(ACCINFO_COLUMNS, [_merge(_ACCINFO_DEFAULTS, overrides)])


_POSITION_DEFAULTS = {
    "code": DEFAULT_CODE, "stock_name": DEFAULT_NAME, "position_market": "HK", "qty": 200.0,
    "can_sell_qty": 200.0, "cost_price": 350.0, "cost_price_valid": True,
    "average_cost": 350.0, "diluted_cost": 350.0, "market_val": 76040.0,
    "nominal_price": 380.2, "pl_ratio": 8.63, "pl_ratio_valid": True,
    "pl_ratio_avg_cost": 8.63, "pl_val": 6040.0, "pl_val_valid": True,
    "today_buy_qty": 0.0, "today_buy_val": 0.0, "today_pl_val": 0.0, "today_trd_val": 0.0,
    "today_sell_qty": 0.0, "today_sell_val": 0.0, "position_side": "LONG",
    "unrealized_pl": 6040.0, "realized_pl": 0.0, "currency": "HKD",
    "position_id": 7215803212358374621,
}


def position_table(rows=({},)):
    """position_list_query's table: one row per dict of overrides; [] when flat."""
    return make_table(POSITION_COLUMNS, [_merge(_POSITION_DEFAULTS, row) for row in rows])
