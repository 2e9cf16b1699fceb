"""Result and push tables of the client: column names in the client's order, and
table building the way the client does it (a DataFrame from a list of row dicts,
so the column dtypes are inferred exactly as in the client's own results).

Shared by the test builders and any simulated backend.
"""
import pandas as pd

QUOTE_COLUMNS = (
    "code", "name", "data_date", "data_time", "last_price", "open_price", "high_price",
    "low_price", "prev_close_price", "volume", "turnover", "turnover_rate", "amplitude",
    "suspension", "listing_date", "price_spread", "dark_status", "sec_status",
    # option and future fields ("N/A" for other securities)
    "strike_price", "contract_size", "open_interest", "implied_volatility", "premium",
    "delta", "gamma", "vega", "theta", "rho", "net_open_interest", "expiry_date_distance",
    "contract_nominal_value", "owner_lot_multiplier", "option_area_type",
    "contract_multiplier", "last_settle_price", "position", "position_change",
    "index_option_type",
    # extended-session fields ("N/A" outside the markets that have them)
    "pre_price", "pre_high_price", "pre_low_price", "pre_volume", "pre_turnover",
    "pre_change_val", "pre_change_rate", "pre_amplitude",
    "after_price", "after_high_price", "after_low_price", "after_volume", "after_turnover",
    "after_change_val", "after_change_rate", "after_amplitude",
    "overnight_price", "overnight_high_price", "overnight_low_price", "overnight_volume",
    "overnight_turnover", "overnight_change_val", "overnight_change_rate",
    "overnight_amplitude",
)

ORDERBOOK_KEYS = ("code", "name", "svr_recv_time_bid", "svr_recv_time_ask", "Bid", "Ask")

CUR_KLINE_COLUMNS = (
    "code", "name", "time_key", "open", "close", "high", "low", "volume", "turnover",
    "pe_ratio", "turnover_rate", "last_close",
)

# With KL_FIELD.ALL; note close before high/low and volume after turnover_rate.
HISTORY_KLINE_COLUMNS = (
    "code", "name", "time_key", "open", "close", "high", "low", "pe_ratio", "turnover_rate",
    "volume", "turnover", "change_rate", "last_close",
)

CAPITAL_DISTRIBUTION_COLUMNS = (
    "capital_in_super", "capital_in_big", "capital_in_mid", "capital_in_small",
    "capital_out_super", "capital_out_big", "capital_out_mid", "capital_out_small",
    "update_time",
)

PLACE_ORDER_COLUMNS = (
    "code", "stock_name", "trd_side", "order_type", "order_status", "order_id", "qty", "price",
    "create_time", "updated_time", "dealt_qty", "dealt_avg_price", "last_err_msg", "remark",
    "time_in_force", "fill_outside_rth", "session", "aux_price", "trail_type", "trail_value",
    "trail_spread", "currency", "jp_acc_type",
)

MODIFY_ORDER_COLUMNS = ("trd_env", "order_id")

# get_acc_list; trdmarket_auth holds a list of TrdMarket texts per account.
ACC_LIST_COLUMNS = (
    "acc_id", "trd_env", "acc_type", "uni_card_num", "card_num", "security_firm",
    "sim_acc_type", "competition_acc_name", "trdmarket_auth", "acc_status", "acc_role",
    "jp_acc_type",
)

_ACCINFO_MARKETS = ("hk", "us", "cn", "jp", "sg", "au", "ca", "my")

ACCINFO_COLUMNS = (
    "power", "max_power_short", "net_cash_power", "total_assets", "securities_assets",
    "fund_assets", "bond_assets", "cash", "market_val", "long_mv", "short_mv", "pending_asset",
    "interest_charged_amount", "frozen_cash", "avl_withdrawal_cash", "max_withdrawal",
    "currency", "available_funds", "unrealized_pl", "realized_pl", "risk_level", "risk_status",
    "initial_margin", "margin_call_margin", "maintenance_margin",
    *(f"{m}_cash" for m in _ACCINFO_MARKETS),
    *(f"{m}_avl_withdrawal_cash" for m in _ACCINFO_MARKETS),
    *(f"{m}_net_cash_power" for m in _ACCINFO_MARKETS),
    *(f"{m}_assets" for m in _ACCINFO_MARKETS),
    "is_pdt", "pdt_seq", "beginning_dtbp", "remaining_dtbp", "dt_call_amount", "dt_status",
)

POSITION_COLUMNS = (
    "code", "stock_name", "position_market", "qty", "can_sell_qty", "cost_price",
    "cost_price_valid", "average_cost", "diluted_cost", "market_val", "nominal_price",
    "pl_ratio", "pl_ratio_valid", "pl_ratio_avg_cost", "pl_val", "pl_val_valid",
    "today_buy_qty", "today_buy_val", "today_pl_val", "today_trd_val", "today_sell_qty",
    "today_sell_val", "position_side", "unrealized_pl", "realized_pl", "currency",
    "position_id",
)

ORDER_PUSH_COLUMNS = (
    "trd_env", "code", "stock_name", "dealt_avg_price", "dealt_qty", "qty", "order_id",
    "order_type", "price", "order_status", "create_time", "updated_time", "trd_side",
    "last_err_msg", "trd_market", "remark", "time_in_force", "fill_outside_rth", "session",
    "aux_price", "trail_type", "trail_value", "trail_spread", "currency", "jp_acc_type",
)

DEAL_PUSH_COLUMNS = (
    "trd_env", "code", "stock_name", "deal_id", "order_id", "qty", "price", "trd_side",
    "create_time", "counter_broker_id", "counter_broker_name", "trd_market", "status",
    "jp_acc_type",
)

# order_list_query and history_order_list_query: no trd_env or trd_market column (pushes
# have them); absent optional fields are "N/A", combo_legs a list.
ORDER_LIST_COLUMNS = (
    "code", "stock_name", "order_market", "trd_side", "order_type", "order_status",
    "order_id", "qty", "price", "create_time", "updated_time", "dealt_qty", "dealt_avg_price",
    "last_err_msg", "remark", "time_in_force", "fill_outside_rth", "session", "aux_price",
    "trail_type", "trail_value", "trail_spread", "currency", "jp_acc_type", "expire_time",
    "amount", "strategy_type", "combo_legs",
)

# deal_list_query and history_deal_list_query: deal_id an int64 column; an absent order_id
# is "N/A" in today's table and "" in the history table.
DEAL_LIST_COLUMNS = (
    "code", "stock_name", "deal_market", "deal_id", "order_id", "qty", "price", "trd_side",
    "create_time", "counter_broker_id", "counter_broker_name", "status", "jp_acc_type",
)


def make_table(columns, rows):
    """A DataFrame of rows (dicts holding every column), columns in the given order.

    Row labels are 0, 1, 2, ...; no rows gives an empty table with the columns.
    """
    columns = list(columns)
    for row in rows:
        missing = [c for c in columns if c not in row]
        extra = [c for c in row if c not in columns]
        if missing or extra:
            raise KeyError(f"row does not match the table: missing {missing}, unknown {extra}")
    rows = list(rows)
    try:
        return pd.DataFrame(rows, columns=columns)
    except UnicodeEncodeError:
        pass
    # With pyarrow installed pandas keeps text in Arrow arrays, which hold only text UTF-8 can
    # encode: a column with other text (lone surrogates) stays an object column, as all text
    # does without pyarrow. Every other column is inferred as above, one column at a time.
    parts = []
    for column in columns:
        try:
            parts.append(pd.DataFrame([{column: row[column]} for row in rows], columns=[column]))
        except UnicodeEncodeError:
            values = pd.Series([row[column] for row in rows], dtype=object)
            parts.append(pd.DataFrame({column: values}))
    return pd.concat(parts, axis=1)
