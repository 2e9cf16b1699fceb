"""Benchmarks of the gateway's hot paths against a pure-Python gateway and the floor.

For each path it prints the time per call of (a) the compiled module, (b) the same method written
in plain Python with idiomatic pandas (bench/python_gateway.py), and (c) the floor: only the
framework work the method cannot avoid (record construction, try_parsing_datetime, store puts)
on values read the cheapest correct way (a DataFrame's backing arrays, from Python). Every figure
is the median of repeated runs after a warm-up, all from the same run. Then resident memory and
the object count before and after a million pushes of each kind.

    python bench/run.py            # full run
    python bench/run.py --quick    # tiny sizes (the test suite's smoke run)
"""
import argparse
import contextlib
import gc
import io
import os
import pathlib
import statistics
import sys
import time
from datetime import datetime, timedelta

ROOT = pathlib.Path(__file__).resolve().parent.parent
for path in (ROOT / "standins", ROOT / "tests", ROOT / "bench"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import builders  # noqa: E402
from futu import RET_OK, testing  # noqa: E402
from tarnvek_trader.core.constants import (  # noqa: E402
    Direction, Exchange, Offset, OrderStatus, OrderType, TradeMode)
from tarnvek_trader.core.data import Bar, OrderBook, Quote  # noqa: E402
from tarnvek_trader.core.deal import Deal  # noqa: E402
from tarnvek_trader.core.order import Order  # noqa: E402
from tarnvek_trader.core.position import PositionData  # noqa: E402
from tarnvek_trader.core.security import Security, Stock  # noqa: E402
from tarnvek_trader.core.utility import try_parsing_datetime  # noqa: E402
from tarnvek_trader.gateways.futu import brokerlink  # noqa: E402

from python_gateway import PythonGateway  # noqa: E402

PUSH_TARGET, HISTORY_TARGET = 1.15, 1.2          # ours / floor
PUSH_SPEEDUP, HISTORY_SPEEDUP = 1.5, 10.0        # python / ours


# -- measuring ----------------------------------------------------------------------------------

def per_call(fn, number, repeats):
    """Median seconds per call of fn() over `repeats` runs of `number` calls, after a warm-up."""
    fn()
    runs = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        runs.append((time.perf_counter() - start) / number)
    return statistics.median(runs)


def cheapest_reader(table):
    """A reader of row cells through the DataFrame's backing arrays: the cheapest correct
    generic read from Python (the same values and types as table[column][row])."""
    manager, get_loc = table._mgr, table.columns.get_loc
    return lambda column, row=0: manager.iget_values(get_loc(column))[row]


class FastTradeContext:
    """A trade/quote context answering from prepared tables, so the client costs nothing."""

    def __init__(self, positions=None, placed=None, pages=None):
        self.positions, self.placed, self.pages = positions, placed, pages or {}

    def position_list_query(self, trd_env):
        return RET_OK, self.positions

    def place_order(self, price, qty, code, trd_side, order_type, trd_env):
        return RET_OK, self.placed

    def request_history_kline(self, code, start=None, end=None, ktype=None, autype=None,
                              fields=None, max_count=1000, extended_time=False, page_req_key=None):
        return self.pages[page_req_key]

    def close(self):
        pass


def make_gateway(cls_name, mode):
    testing.set_backend(testing.ScriptedBroker())
    securities = [Stock(f"HK.{i:05d}", f"S{i}", lot_size=100, exchange=Exchange.SEHK)
                  for i in range(700, 720)]
    securities.append(Security("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO))
    with contextlib.redirect_stdout(io.StringIO()):
        gateway = getattr(brokerlink, cls_name)(securities, "bench")
    gateway.trade_mode = mode
    return gateway


# -- cases: each returns (ours, python, floor) callables doing one call -------------------------

QUOTE_FIELDS = ("last_price", "open_price", "high_price", "low_price", "prev_close_price",
                "volume", "turnover", "turnover_rate", "amplitude", "suspension", "price_spread",
                "sec_status")


def case_quote(gateway, python):
    table = builders.quote_push({"code": "HK.00719"})
    security = gateway.securities[19]
    store = gateway.quote

    def floor():
        read = cheapest_reader(table)
        read("code")
        values = {f: read(f) for f in QUOTE_FIELDS}
        when = try_parsing_datetime(read("data_date") + " " + read("data_time"))
        store.put(security, Quote(security=security, exchange=security.exchange, datetime=when,
                                  **values))
    return (lambda: gateway.process_quote(table)), (lambda: python.process_quote(table)), floor


def case_orderbook(gateway, python):
    levels = [(380.0 - i * 0.2, 1000 + i, 3 + i, {}) for i in range(10)]
    content = builders.orderbook_push("HK.00719", bids=levels, asks=levels)
    security = gateway.securities[19]
    store = gateway.orderbook

    def floor():
        ask = try_parsing_datetime(content["svr_recv_time_ask"])
        bid = try_parsing_datetime(content["svr_recv_time_bid"])
        book = OrderBook(security=security, exchange=security.exchange,
                         datetime=ask if ask > bid else bid)
        for side in ("bid", "ask"):
            for n, level in enumerate(content[side.capitalize()], 1):
                setattr(book, f"{side}_price_{n}", level[0])
                setattr(book, f"{side}_volume_{n}", level[1])
                setattr(book, f"{side}_num_{n}", level[2])
        content["code"]
        store.put(security, book)
    return ((lambda: gateway.process_orderbook(content)),
            (lambda: python.process_orderbook(content)), floor)


def order_for(security, quantity=1):
    return Order(security=security, price=380.0, quantity=quantity, direction=Direction.LONG,
                 offset=Offset.OPEN, order_type=OrderType.LIMIT)


class OrderBatch:
    """K orders stored under their ids, each with a filled push: one call is one push of a
    fresh order, so every call makes a deal; the batch is rebuilt when used up."""

    def __init__(self, gateways, size=200):
        self.gateways, self.size = gateways, size
        self.pushes = [builders.order_push(order_id=str(10_000 + i), code="HK.00719",
                                           order_status="FILLED_ALL", dealt_qty=100.0,
                                           qty=100.0, dealt_avg_price=380.0)
                       for i in range(size)]
        self.position = size

    def next(self):
        if self.position == self.size:
            for gateway in self.gateways:
                gateway.deals = type(gateway.deals)()
                for i in range(self.size):
                    gateway.orders.put(str(10_000 + i), order_for(gateway.securities[19]))
            self.position = 0
        self.position += 1
        return self.pushes[self.position - 1]


def case_order(make):
    gateway, reference = make("FutuGateway", TradeMode.SIMULATE), make("FutuGateway", TradeMode.SIMULATE)
    python = PythonGateway(reference)
    ours_batch, python_batch, floor_batch = OrderBatch([gateway]), OrderBatch([reference]), OrderBatch([reference])
    status = {"FILLED_ALL": OrderStatus.FILLED}
    import uuid

    def floor():
        table = floor_batch.next()
        read = cheapest_reader(table)
        orderid = read("order_id")
        order = reference.orders.get(orderid)
        filled = read("dealt_qty") / order.security.lot_size
        when = try_parsing_datetime(read("updated_time"))
        price = read("dealt_avg_price")
        order.status = status[read("order_status")]
        order.filled_quantity, order.updated_time, order.filled_avg_price = filled, when, price
        dealid = "futu-sim-deal-" + str(uuid.uuid4())
        reference.deals.put(dealid, Deal(
            security=order.security, direction=order.direction, offset=order.offset,
            order_type=order.order_type, updated_time=when, filled_avg_price=price,
            filled_quantity=filled, dealid=dealid, orderid=orderid))
        reference.orders.put(orderid, order)
    return ((lambda: gateway.process_order(ours_batch.next())),
            (lambda: python.process_order(python_batch.next())), floor)


def case_deal(gateway, python):
    table = builders.deal_push(order_id="77", code="HK.00719", qty=200.0, price=380.0)
    gateway.orders.put("77", order_for(gateway.securities[19]))
    deals = gateway.deals

    def floor():
        read = cheapest_reader(table)
        orderid, dealid = read("order_id"), read("deal_id")
        order = gateway.orders.get(orderid)
        deals.put(dealid, Deal(
            security=order.security, direction=order.direction, offset=order.offset,
            order_type=order.order_type, updated_time=try_parsing_datetime(read("create_time")),
            filled_avg_price=read("price"), filled_quantity=read("qty") / order.security.lot_size,
            dealid=dealid, orderid=orderid))
    return (lambda: gateway.process_deal(table)), (lambda: python.process_deal(table)), floor


def case_positions(gateway, python):
    rows = [{"code": f"HK.{700 + i % 40:05d}", "stock_name": f"S{i}", "qty": 100.0 * i,
             "cost_price": 10.0 + i, "position_side": "LONG" if i % 2 else "SHORT"}
            for i in range(200)]
    table = builders.position_table(rows)
    gateway.trd_ctx = python.trd_ctx = FastTradeContext(positions=table)
    by_code = {s.code: s for s in gateway.securities}

    def floor():
        read = cheapest_reader(table)
        out = []
        for row in range(200):
            code = read("code", row)
            security = by_code.get(code) or Security(code=code, security_name=read("stock_name", row))
            out.append(PositionData(
                security=security,
                direction=Direction.LONG if read("position_side", row) == "LONG" else Direction.SHORT,
                holding_price=read("cost_price", row), quantity=read("qty", row),
                update_time=datetime.now()))
        return out
    return gateway.get_all_broker_positions, python.get_all_broker_positions, floor


def case_place_order(make):
    gateway = make("FutuCryptoGateway", TradeMode.LIVETRADE)
    placed = builders.place_order_result(order_id="9001", code="CC.BTCUSD")
    gateway.trd_ctx = context = FastTradeContext(placed=placed)
    order = order_for(gateway.securities[-1], quantity=0.123454)
    import math

    def python():
        quantity = float(order.quantity)
        quantity = float(format(math.ceil(quantity / 0.00001 - 1e-12) * 0.00001, ".5f"))
        ret, data = context.place_order(price=order.price, qty=quantity, code=order.security.code,
                                        trd_side="BUY", order_type="NORMAL", trd_env="REAL")
        orderid = data["order_id"][0]
        order.status = OrderStatus.SUBMITTED
        gateway.orders.put(orderid, order)
        return orderid

    def floor():
        quantity = float(format(math.ceil(order.quantity / 0.00001 - 1e-12) * 0.00001, ".5f"))
        ret, data = context.place_order(price=order.price, qty=quantity, code=order.security.code,
                                        trd_side="BUY", order_type="NORMAL", trd_env="REAL")
        orderid = cheapest_reader(data)("order_id")
        order.status = OrderStatus.SUBMITTED
        gateway.orders.put(orderid, order)
    return (lambda: gateway.place_order(order)), python, floor


def history_pages(rows):
    """Prepared pages of 500 one-minute bars keyed by page key, oldest first."""
    count = max(1, -(-rows // 500))
    start = datetime(2024, 1, 2, 9, 30)
    pages = {}
    for i in range(count):
        key = None if i == 0 else f"page{i}".encode()
        following = None if i == count - 1 else f"page{i + 1}".encode()
        pages[key] = (RET_OK, builders.history_page(start + timedelta(minutes=500 * i), 500), following)
    return pages


def case_history(make, periods):
    gateway = make("FutuGateway", TradeMode.SIMULATE)
    python = PythonGateway(gateway)
    # A one-minute window spans at least five days, so even one bar transfers several pages.
    pages = history_pages(max(periods, 1650))
    gateway.quote_ctx = python.quote_ctx = FastTradeContext(pages=pages)
    security = gateway.securities[0]
    tables = [page[1] for page in pages.values()]

    def floor():
        bars, need = [], periods
        for table in reversed(tables):
            if need <= 0:
                break
            take = min(need, 500)
            read = cheapest_reader(table)
            columns = [table._mgr.iget_values(table.columns.get_loc(c))
                       for c in ("time_key", "open", "high", "low", "close", "volume")]
            for row in range(500 - take, 500):
                t, o, h, low, c, v = (col[row] for col in columns)
                bars.append(Bar(datetime=try_parsing_datetime(t), security=security, open=o,
                                high=h, low=low, close=c, volume=v))
            need -= take
            del read
        return bars
    return ((lambda: gateway.req_historical_bars(security, periods, "1Min", None)),
            (lambda: python.req_historical_bars(security, periods)), floor)


# -- memory -------------------------------------------------------------------------------------

def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class DiscardingStore:
    """Deal store for the memory run: manufactured deals are data, not growth of ours."""

    def put(self, key, value):
        pass

    def get(self, key):
        return None


def memory_run(make, pushes):
    gateway = make("FutuGateway", TradeMode.SIMULATE)
    gateway.deals = DiscardingStore()
    gateway.orders.put("77", order_for(gateway.securities[19]))
    levels = [(380.0 - i * 0.2, 1000 + i, 3 + i, {}) for i in range(10)]
    kinds = {
        "process_quote": (gateway.process_quote, builders.quote_push({"code": "HK.00719"})),
        "process_orderbook": (gateway.process_orderbook,
                              builders.orderbook_push("HK.00719", bids=levels, asks=levels)),
        "process_order": (gateway.process_order, builders.order_push(
            order_id="77", code="HK.00719", order_status="FILLED_ALL", dealt_qty=100.0)),
        "process_deal": (gateway.process_deal, builders.deal_push(order_id="77", code="HK.00719")),
    }
    results = []
    for name, (method, content) in kinds.items():
        for _ in range(1000):
            method(content)
        gc.collect()
        rss, objects = resident_bytes(), len(gc.get_objects())
        for _ in range(pushes):
            method(content)
        gc.collect()
        results.append((name, resident_bytes() - rss, len(gc.get_objects()) - objects))
    return results


# -- report -------------------------------------------------------------------------------------

def fmt_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:9.2f} ms"
    return f"{seconds * 1e6:9.2f} us"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, for a smoke run")
    parser.add_argument("--repeats", type=int, default=None)
    parser.add_argument("--pushes", type=int, default=None, help="pushes per kind in the memory run")
    args = parser.parse_args(argv)
    repeats = args.repeats or (2 if args.quick else 7)
    pushes = args.pushes or (200 if args.quick else 1_000_000)
    push_calls = 20 if args.quick else 2000
    history_sizes = (1, 1000) if args.quick else (1, 1000, 20000)

    made = []

    def make(cls_name, mode):
        made.append(make_gateway(cls_name, mode))
        return made[-1]

    def simple(case):
        gateway = make("FutuGateway", TradeMode.SIMULATE)
        return case(gateway, PythonGateway(gateway))

    cases = [
        ("process_quote", simple(case_quote), push_calls, PUSH_TARGET, PUSH_SPEEDUP),
        ("process_orderbook (10 levels)", simple(case_orderbook), push_calls, PUSH_TARGET, PUSH_SPEEDUP),
        ("process_order (SIMULATE fill)", case_order(make), push_calls, PUSH_TARGET, PUSH_SPEEDUP),
        ("process_deal", simple(case_deal), push_calls, PUSH_TARGET, PUSH_SPEEDUP),
        ("get_all_broker_positions (200)", simple(case_positions), max(2, push_calls // 100),
         PUSH_TARGET, PUSH_SPEEDUP),
        ("place_order (crypto)", case_place_order(make), push_calls, PUSH_TARGET, PUSH_SPEEDUP),
    ]
    for periods in history_sizes:
        number = 2 if periods >= 20000 or args.quick else 10
        target = (HISTORY_TARGET, HISTORY_SPEEDUP) if periods >= 20000 else (None, None)
        cases.append((f"req_historical_bars ({periods} x 1Min)", case_history(make, periods),
                      number) + target)

    print(f"{'path':34} {'ours':>12} {'python':>12} {'floor':>12} {'ours/floor':>11} "
          f"{'python/ours':>12}  targets")
    missed = []
    for name, (ours, python, floor), number, floor_target, speedup_target in cases:
        with contextlib.redirect_stdout(io.StringIO()):
            t_ours = per_call(ours, number, repeats)
            t_python = per_call(python, number, repeats)
            t_floor = per_call(floor, number, repeats)
        ratio, speedup = t_ours / t_floor, t_python / t_ours
        verdict = ""
        if floor_target is not None:
            ok = ratio <= floor_target and speedup >= speedup_target
            verdict = f"<= {floor_target} x floor, >= {speedup_target} x python: " + ("met" if ok else "MISSED")
            if not ok:
                missed.append(name)
        print(f"{name:34} {fmt_time(t_ours)} {fmt_time(t_python)} {fmt_time(t_floor)} "
              f"{ratio:11.2f} {speedup:12.1f}  {verdict}")

    print()
    print(f"{'memory over ' + format(pushes, ',') + ' pushes':34} {'RSS growth':>12} {'objects':>12}  targets")
    for name, grown, objects in memory_run(make, pushes):
        ok = grown < 1024 * 1024 and objects <= 0
        if not ok and not args.quick:
            missed.append(name + " memory")
        print(f"{name:34} {grown / 1024:9.0f} KiB {objects:12d}  < 1 MiB, no object growth: "
              + ("met" if ok else "MISSED"))
    for gateway in made:
        gateway.close()
    if missed:
        print("\nmissed: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
