"""What a user would otherwise write: the benchmarked gateway methods in plain Python with
idiomatic pandas (df[col][0], iterrows, pd.concat, tail). For the benchmarks only.

iterrows hands out rows of mixed columns as Python floats and ints where table[column][row]
gives numpy.float64 and numpy.int64 (the compiled gateway's values); the work is the same.
"""
import re
import uuid
from datetime import datetime, timedelta

import pandas as pd

from futu import RET_OK, KLType
from tarnvek_trader.core.constants import Direction, OrderStatus, TradeMode
from tarnvek_trader.core.data import Bar, OrderBook, Quote
from tarnvek_trader.core.deal import Deal
from tarnvek_trader.core.position import PositionData
from tarnvek_trader.core.security import Security
from tarnvek_trader.core.utility import try_parsing_datetime

from gateway_model import ORDER_STATUS, fill_increment, lots_of

DATED_HK_FUTURE = re.compile(r"HK\.[A-Z]{3,5}[0-9]{4}")


class PythonGateway:
    """The same state as the compiled gateway: securities, the four stores, the contexts."""

    def __init__(self, compiled):
        self.securities = compiled.securities
        self.quote, self.orderbook = compiled.quote, compiled.orderbook
        self.orders, self.deals = compiled.orders, compiled.deals
        self.trd_ctx, self.quote_ctx = compiled.trd_ctx, compiled.quote_ctx
        self.futu_trd_env = compiled.futu_trd_env
        self.trade_mode = compiled.trade_mode

    def get_security(self, code):
        for security in self.securities:
            if security.code == code:
                return security
        return None

    def process_quote(self, content):
        security = self.get_security(content["code"][0])
        if security is None:
            return
        quote = Quote(
            security=security, exchange=security.exchange,
            datetime=try_parsing_datetime(content["data_date"][0] + " " + content["data_time"][0]),
            last_price=content["last_price"][0], open_price=content["open_price"][0],
            high_price=content["high_price"][0], low_price=content["low_price"][0],
            prev_close_price=content["prev_close_price"][0], volume=content["volume"][0],
            turnover=content["turnover"][0], turnover_rate=content["turnover_rate"][0],
            amplitude=content["amplitude"][0], suspension=content["suspension"][0],
            price_spread=content["price_spread"][0], sec_status=content["sec_status"][0])
        self.quote.put(security, quote)

    def process_orderbook(self, content):
        security = self.get_security(content["code"])
        if security is None:
            return
        ask = try_parsing_datetime(content["svr_recv_time_ask"])
        bid = try_parsing_datetime(content["svr_recv_time_bid"])
        orderbook = OrderBook(security=security, exchange=security.exchange,
                              datetime=ask if ask > bid else bid)
        for i, level in enumerate(content["Bid"], 1):
            setattr(orderbook, f"bid_price_{i}", level[0])
            setattr(orderbook, f"bid_volume_{i}", level[1])
            setattr(orderbook, f"bid_num_{i}", level[2])
        for i, level in enumerate(content["Ask"], 1):
            setattr(orderbook, f"ask_price_{i}", level[0])
            setattr(orderbook, f"ask_volume_{i}", level[1])
            setattr(orderbook, f"ask_num_{i}", level[2])
        self.orderbook.put(security, orderbook)

    def process_order(self, content):
        orderid = content["order_id"][0]
        order = self.orders.get(orderid)
        done = order.filled_quantity, order.filled_avg_price
        order.filled_quantity = lots_of(order.security, content["dealt_qty"][0])
        order.updated_time = try_parsing_datetime(content["updated_time"][0])
        order.filled_avg_price = content["dealt_avg_price"][0]
        order.status = ORDER_STATUS[content["order_status"][0]]
        if self.trade_mode == TradeMode.SIMULATE and order.status in (
                OrderStatus.FILLED, OrderStatus.PART_FILLED):
            # The simulated deal records what this update filled beyond the fill before it.
            increment = fill_increment(*done, order.filled_quantity, order.filled_avg_price)
            if increment is not None:
                dealid = "futu-sim-deal-" + str(uuid.uuid4())
                self.deals.put(dealid, Deal(
                    security=order.security, direction=order.direction, offset=order.offset,
                    order_type=order.order_type, updated_time=order.updated_time,
                    filled_avg_price=increment[1], filled_quantity=increment[0], dealid=dealid,
                    orderid=orderid))
        self.orders.put(orderid, order)

    def process_deal(self, content):
        orderid = content["order_id"][0]
        dealid = content["deal_id"][0]
        order = self.orders.get(orderid)
        quantity = lots_of(order.security, content["qty"][0])
        self.deals.put(dealid, Deal(
            security=order.security, direction=order.direction, offset=order.offset,
            order_type=order.order_type,
            updated_time=try_parsing_datetime(content["create_time"][0]),
            filled_avg_price=content["price"][0], filled_quantity=quantity,
            dealid=dealid, orderid=orderid))

    def get_all_broker_positions(self):
        ret, data = self.trd_ctx.position_list_query(trd_env=self.futu_trd_env)
        if ret != RET_OK:
            print(f"[get_all_broker_positions] failed: {data}")
            return None
        positions = []
        for _, row in data.iterrows():
            code = row["code"]
            if DATED_HK_FUTURE.match(code):
                code = code[:-4] + "main"
            security = self.get_security(code) or Security(
                code=row["code"], security_name=row["stock_name"])
            positions.append(PositionData(
                security=security,
                direction=Direction.LONG if row["position_side"] == "LONG" else Direction.SHORT,
                holding_price=row["cost_price"], quantity=row["qty"], update_time=datetime.now()))
        return positions

    def _history_table(self, security, periods):
        now = datetime.now()
        start = (now - timedelta(days=int(periods / 5.0 / 60.0) + 5)).strftime("%Y-%m-%d")
        pages, key = [], None
        while True:
            kwargs = dict(code=security.code, start=start, end=now.strftime("%Y-%m-%d"),
                          ktype=KLType.K_1M, max_count=500)
            if key is not None:
                kwargs["page_req_key"] = key
            ret, data, key = self.quote_ctx.request_history_kline(**kwargs)
            if ret != RET_OK:
                break
            pages.append(data)
            if key is None:
                break
        return pd.concat(pages, ignore_index=True)[
            ["time_key", "open", "high", "low", "close", "volume"]].tail(periods)

    def req_historical_bars(self, security, periods, freq="1Min"):
        table = self._history_table(security, periods)
        return [Bar(datetime=try_parsing_datetime(row["time_key"]), security=security,
                    open=row["open"], high=row["high"], low=row["low"], close=row["close"],
                    volume=row["volume"]) for _, row in table.iterrows()]

    def req_historical_bars_by_arrays(self, security, periods, freq="1Min"):
        """The same, iterating the columns' numpy arrays instead of iterrows: the quickest plain
        pandas idiom that still yields numpy scalars, for comparison."""
        table = self._history_table(security, periods)
        columns = [table[c].to_numpy()
                   for c in ("time_key", "open", "high", "low", "close", "volume")]
        return [Bar(datetime=try_parsing_datetime(t), security=security, open=o, high=h, low=low,
                    close=c, volume=v) for t, o, h, low, c, v in zip(*columns)]
