"""Benchmark of a catch-up after a reconnect: reconcile() on a gateway holding many open orders.

A gateway places N orders (1 000 and 10 000 by default) through a scripted broker, then catches
up from answers the client would give after an outage: half the orders still working and partly
filled (order_list_query), half finished and filled (history_order_list_query), and in REAL a
deal per fill (deal_list_query), plus as many rows of orders the gateway does not hold. It
prints, per trade mode, the round that brings every order up to date split into the gateway's
own work and the time spent in the client's calls (the median over fresh gateways; the tables
are built before the timing, as the client builds them before it answers), beside the client's
own cost of the same queries (building its answer tables, measured in the same run) and the
target for the gateway's own work (50 us per changed open order: 50 ms for 1 000, 0.5 s for
10 000); then a second round that finds nothing new; then, per class and mode, the requests of
one round as the client stand-in sends them; then the longest a quote push waits while a round
of the largest N runs (a thread pushing a quote each millisecond; its wait: from the time it
meant to push to the push applied, less that time with no round running), judged on the pushes
that met no garbage collection of the interpreter, whose longest is shown beside. The closing line is the verdict.

    python bench/catch_up.py            # 1 000 and 10 000 open orders
    python bench/catch_up.py --quick    # 20 orders, one run (the test suite's smoke run)
"""
import argparse
import contextlib
import gc
import io
import pathlib
import statistics
import sys
import textwrap
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for path in (ROOT / "standins", ROOT / "tests"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

try:
    import pandas  # noqa: E402, F401 - the client stand-in builds its tables with it
except ModuleNotFoundError as missing:
    sys.exit(f"the benchmark needs {missing.name}: .venv/bin/pip install '.[demo]'")
import builders  # noqa: E402
from futu import RET_OK, testing  # noqa: E402
from tarnvek_trader.core.constants import Direction, Exchange, OrderType, TradeMode  # noqa: E402
from tarnvek_trader.core.order import Order  # noqa: E402
from tarnvek_trader.core.security import Commodity, Futures, Stock  # noqa: E402
from tarnvek_trader.gateways.futu import brokerlink  # noqa: E402

SECURITY = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
CLASSES = (  # class, its trade modes, a security it trades
    ("FutuGateway", (TradeMode.SIMULATE, TradeMode.LIVETRADE), SECURITY),
    ("FutuFuturesGateway", (TradeMode.SIMULATE, TradeMode.LIVETRADE),
     Futures("HK.HSImain", "HSI main", 1, Exchange.HKFE, expiry_date="20250627")),
    ("FutuCryptoGateway", (TradeMode.LIVETRADE,), Commodity("CC.BTCUSD", "BTC/USD", 1,
                                                            Exchange.CRYPTO)),
)
QUERIES = ("order_list_query", "history_order_list_query", "deal_list_query")
SHORT = {"order_list_query": "orders", "history_order_list_query": "history orders",
         "deal_list_query": "deals"}
OWN_TARGET = 50e-6  # seconds of the gateway's own work per changed open order
QUOTE_WAIT_TARGET = 20e-3  # the longest a quote push may wait for a running round


class ClientClock:
    """Times every call into the trade context's methods (patched on its class for the round, so
    the gateway holds the same context object): what the client spends."""

    def __init__(self, context):
        self.cls, self.spent, self.saved = type(context), 0.0, {}

    def __enter__(self):
        for klass in self.cls.__mro__[:-1]:  # all but object: the context's public methods
            for name, attr in vars(klass).items():
                if callable(attr) and not name.startswith("_") and name not in self.saved:
                    self.saved[name] = vars(self.cls).get(name)
                    setattr(self.cls, name, self.timed(attr))
        return self

    def __exit__(self, *exc):
        for name, own in self.saved.items():
            if own is None:
                delattr(self.cls, name)
            else:
                setattr(self.cls, name, own)

    def timed(self, method):
        def call(*args, **kwargs):
            began = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                self.spent += time.perf_counter() - began
        return call


def answers(count, live):
    """The three answer tables: order i working with 100 filled (even i) or filled (odd i)."""
    working, finished, deals = [], [], []
    for i in range(count):
        order_id, foreign = str(10**18 + i), str(9 * 10**18 + i)
        row = {"order_id": order_id, "dealt_avg_price": 380.0, "updated_time": "2024-05-02 10:31:00"}
        if i % 2 == 0:
            working.append({**row, "dealt_qty": 100.0, "order_status": "FILLED_PART"})
            working.append({"order_id": foreign, "order_status": "SUBMITTED"})
        else:
            finished.append({**row, "dealt_qty": 300.0, "order_status": "FILLED_ALL"})
            finished.append({"order_id": foreign, "order_status": "FILLED_ALL"})
        if live:
            deals.append({"order_id": order_id, "deal_id": 2 * 10**18 + i, "qty": 100.0})
            deals.append({"order_id": foreign, "deal_id": 3 * 10**18 + i, "qty": 100.0})
    tables = [builders.order_list_table(working), builders.order_list_table(finished)]
    if live:
        tables.append(builders.deal_list_table(deals))
    return tables


def gateway_with_open_orders(broker, count, mode, cls_name="FutuGateway", security=SECURITY):
    with contextlib.redirect_stdout(io.StringIO()):
        gateway = getattr(brokerlink, cls_name)([security], "bench")
    gateway.trade_mode = mode
    for i in range(count):
        broker.queue("place_order", (RET_OK, builders.place_order_result(str(10**18 + i))))
        order = Order(security=security, price=380.0, quantity=3, direction=Direction.LONG,
                      order_type=OrderType.LIMIT)
        gateway.place_order(order)
    return gateway


def timed_round(broker, gateway, tables):
    """(seconds of the round, seconds of it in the client's calls, requests, reconcile's answer)."""
    for method, table in zip(QUERIES, tables):
        broker.queue(method, (RET_OK, table))
    asked = len(broker.calls)
    with ClientClock(gateway.trd_ctx) as client:
        began = time.perf_counter()
        caught = gateway.reconcile()
        elapsed = time.perf_counter() - began
    requests = [c.method for c in broker.calls[asked:] if c.method != "__init__"]
    return elapsed, client.spent, requests, caught


def requests_of_a_round(cls_name, mode, security):
    """The requests one catch-up round of two open orders sends."""
    broker = testing.ScriptedBroker()
    testing.set_backend(broker)
    gateway = gateway_with_open_orders(broker, 2, mode, cls_name, security)
    try:
        tables = answers(0, mode is TradeMode.LIVETRADE)
        return timed_round(broker, gateway, tables)[2]
    finally:
        gateway.close()
        broker.shutdown()


def measure(count, mode, runs):
    """Medians over `runs` fresh gateways: (round, of it in the client, building the answer
    tables, a second round)."""
    live = mode is TradeMode.LIVETRADE
    first, client, tables, again = [], [], [], []
    for _ in range(runs):
        broker = testing.ScriptedBroker()
        testing.set_backend(broker)
        gateway = gateway_with_open_orders(broker, count, mode)
        try:
            began = time.perf_counter()
            answered = answers(count, live)
            tables.append(time.perf_counter() - began)
            elapsed, spent, _, caught = timed_round(broker, gateway, answered)
            first.append(elapsed)
            client.append(spent)
            expected = {"orders": count, "deals": count}
            if caught != expected:
                raise SystemExit(f"the catch-up gave {caught}, expected {expected}")
            elapsed, _, _, caught = timed_round(broker, gateway, answers(count, live))
            again.append(elapsed)
            if caught != {"orders": 0, "deals": 0}:
                raise SystemExit(f"a second round changed something: {caught}")
        finally:
            gateway.close()
            broker.shutdown()
    return tuple(statistics.median(figures) for figures in (first, client, tables, again))


def quote_pushes(gateway, stop, pushes):
    """Pushes a quote each millisecond until `stop`, keeping (when it meant to push, how long it
    took from then to the push applied): the wait for the GIL after the sleep included."""
    content = builders.quote_push()
    while not stop.is_set():
        meant = time.perf_counter() + 0.001
        time.sleep(0.001)
        gateway.process_quote(content)
        pushes.append((meant, time.perf_counter() - meant))


class Collections:
    """The spans of the interpreter's garbage collections while on: a push waiting for one waits
    for the interpreter, not for the round (a full collection of a heap holding thousands of
    orders takes tens of milliseconds wherever it falls)."""

    def __init__(self):
        self.spans, self.began = [], None

    def __enter__(self):
        gc.callbacks.append(self.seen)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self.seen)

    def seen(self, phase, info):
        if phase == "start":
            self.began = time.perf_counter()
        elif self.began is not None:
            self.spans.append((self.began, time.perf_counter()))

    def overlap(self, start, end):
        return any(began < end and start < ended for began, ended in self.spans)


def quote_wait(count, mode):
    """(the longest push meant while a round of `count` orders runs, the longest of those that
    met no garbage collection, the longest collection, the median push with no round, the
    pushes meant during the round)."""
    broker = testing.ScriptedBroker()
    testing.set_backend(broker)
    gateway = gateway_with_open_orders(broker, count, mode)
    try:
        tables = answers(count, mode is TradeMode.LIVETRADE)
        pushes, stop = [], threading.Event()
        pusher = threading.Thread(target=quote_pushes, args=(gateway, stop, pushes))
        pusher.start()
        time.sleep(0.05)   # some pushes with no round running
        alone = statistics.median(took for _, took in pushes)
        with Collections() as collections:
            began = time.perf_counter()
            timed_round(broker, gateway, tables)
            ended = time.perf_counter()
            stop.set()
            pusher.join()
        during = [(meant, took) for meant, took in pushes if began <= meant <= ended]
        clear = [took for meant, took in during if not collections.overlap(meant, meant + took)]
        longest_collection = max((e - b for b, e in collections.spans), default=0.0)
        return (max((took for _, took in during), default=0.0), max(clear, default=0.0),
                longest_collection, alone, len(during))
    finally:
        gateway.close()
        broker.shutdown()


def ms(seconds):
    return f"{seconds * 1e3:9.1f} ms"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20 orders, one run")
    parser.add_argument("--orders", type=int, default=None, help="open orders (default 1000)")
    parser.add_argument("--runs", type=int, default=None, help="fresh gateways per mode")
    args = parser.parse_args(argv)
    counts = [args.orders] if args.orders else ([20] if args.quick else [1000, 10000])
    runs = args.runs or (1 if args.quick else 3)
    print("catch-up of N changed open orders (half working, half finished, as many foreign rows),")
    print("FutuGateway: round = own (the gateway's work) + client (in the client's calls);")
    print("query cost: the client's own cost of the answers (building its tables), for reference")
    print(f"{'orders':>7} {'mode':<9} {'round':>12} {'= own':>12} {'+ client':>12} "
          f"{'query cost':>12} {'own target':>12} {'again':>10}")
    missed = []
    for count in counts:
        for mode in (TradeMode.SIMULATE, TradeMode.LIVETRADE):
            first, client, tables, again = measure(count, mode, runs)
            own, target = first - client, OWN_TARGET * count
            verdict = "-" if args.quick else ("met" if own <= target else "MISSED")
            if verdict == "MISSED":
                missed.append(f"{count} orders in {mode.name} ({own * 1e3:.0f} ms of own work "
                              f"against {target * 1e3:.0f} ms)")
            print(f"{count:>7} {mode.name:<9} {ms(first)} {ms(own)} {ms(client)} "
                  f"{ms(tables)} {ms(target)} {ms(again)[2:]}  {verdict}")
    print("requests of one round, whatever the number of orders")
    for cls_name, modes, security in CLASSES:
        for mode in modes:
            requests = requests_of_a_round(cls_name, mode, security)
            queries = [r for r in requests if r.endswith("_query")]
            lists = requests.count("get_acc_list")
            print(f"  {cls_name:<18} {mode.name:<9} {len(requests)}: {len(queries)} queries "
                  f"({', '.join(SHORT.get(q, q) for q in queries)}) and {lists} account lists")
    largest = max(counts)
    longest, clear, collection, alone, pushes = quote_wait(largest, TradeMode.LIVETRADE)
    waited, any_wait = max(clear - alone, 0.0), max(longest - alone, 0.0)
    print(f"a quote push during a round of {largest} orders (LIVETRADE, {pushes} pushes) waits at "
          f"most {waited * 1e3:.1f} ms")
    print(f"  for the round (target {QUOTE_WAIT_TARGET * 1e3:.0f} ms); {any_wait * 1e3:.1f} ms with "
          f"garbage collections (the longest {collection * 1e3:.1f} ms)")
    if not args.quick and waited > QUOTE_WAIT_TARGET:
        missed.append(f"a quote push waiting {waited * 1e3:.1f} ms during a round")
    print()
    if args.quick:
        print("verdict: quick run, no target judged")
    elif missed:
        print(textwrap.fill("verdict: own work over its target for " + "; ".join(missed), 100,
                            subsequent_indent="  "))
    else:
        print("verdict: every target met")


if __name__ == "__main__":
    main()
