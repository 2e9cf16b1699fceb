"""SimBroker: the backend that answers context calls from a simulated market.

One lock guards all state. Pushes are queued on the contexts' delivery threads while
that lock is held, so every context receives them in the order the broker made them;
the lock is never held while waiting for a delivery thread, so handlers may call the
broker back.
"""
import collections
import logging
import os
import random
import threading
import time
from datetime import datetime, timedelta

from futu.accounts import account_table
from futu.backend import ContextBackend
from futu.constants import RET_ERROR, RET_OK, SecurityFirm, SubType, TrdEnv, TrdMarket
from futu.push import RawPush
from futu.sim.accounts import ACCOUNT_PLAN, Account
from futu.sim.history import PriceHistory
from futu.sim.instruments import DEFAULT_INSTRUMENTS, Registry
from futu.sim.market import LiveMarket
from futu.sim.quote_calls import QuoteCalls
from futu.sim.trade_calls import TradeCalls
from futu.tables import QUOTE_COLUMNS, make_table

logger = logging.getLogger("futu.sim")

DEFAULT_START = datetime(2025, 6, 2, 9, 30)   # a Monday, at the Hong Kong open
UNLOCK_PASSWORD_ENV = "TK_PWD_UNLOCK"
DEFAULT_UNLOCK_PASSWORD = "123456"
_TICKER_JOIN_TIMEOUT = 2.0
_NO_ANSWER = frozenset({"__init__", "start", "stop"})


class SimBroker(ContextBackend, QuoteCalls, TradeCalls):
    """A simulated broker, deterministic from its seed.

    It simulates what the paper session (examples/paper_session.py) shows, and grows no
    further: quotes and order books of Hong Kong and US stocks, Hong Kong futures and crypto;
    market and limit orders, their fills and cancellation, with order and deal pushes; per-market
    accounts with cash, positions and the order and deal queries; unlocking; history pages;
    a daemon restart (the package docstring lists what is and is not simulated). Tests that need
    anything else script it with futu.testing.ScriptedBroker.

    seed: seeds every random draw (no global random state). tick_interval: seconds
    between the ticker thread's market ticks; None runs no ticker (drive the market
    with step()). tick_seconds: simulated seconds per tick, from start_time.
    start_cash: cash of every account at the start. password: the unlock password
    (default: $TK_PWD_UNLOCK, else "123456"). instruments: extra or replacing
    Instrument entries. unknown_codes: "create" makes an instrument for any
    well-formed HK, US or CC code not in the table, "refuse" answers
    "unknown stock" for them. history_limit: (requests, seconds) for first history
    pages, None for no limit. push_before_return: chance that place_order waits until
    its pushes have been handled before it returns, as a real broker's push can
    overtake the reply. margin_rate: initial margin per futures notional.
    clock: monotonic seconds for the history rate limit. accounts: the daemon's account
    list (rows as ACCOUNT_PLAN's), in its order.
    """

    def __init__(self, seed=0, *, tick_interval=0.2, tick_seconds=1.0, start_time=DEFAULT_START,
                 start_cash=1_000_000.0, password=None, instruments=(), unknown_codes="create",
                 history_limit=(60, 30.0), push_before_return=0.5, margin_rate=0.1,
                 clock=time.monotonic, accounts=ACCOUNT_PLAN):
        if unknown_codes not in ("create", "refuse"):
            raise ValueError(f"unknown_codes must be 'create' or 'refuse', not {unknown_codes!r}")
        if tick_interval is not None and not tick_interval > 0:
            raise ValueError(f"tick_interval must be positive or None, not {tick_interval!r}")
        super().__init__()
        self.seed = seed
        self._start = start_time
        self._now = start_time
        self._tick = timedelta(seconds=tick_seconds)
        self._tick_interval = tick_interval
        self._start_cash = start_cash
        self._password = password if password is not None else os.environ.get(
            UNLOCK_PASSWORD_ENV, DEFAULT_UNLOCK_PASSWORD)
        self._registry = Registry(DEFAULT_INSTRUMENTS + tuple(instruments),
                                  create=unknown_codes == "create",
                                  front_month=start_time.strftime("%y%m"))
        self._history_limit = history_limit
        self._push_before_return = push_before_return
        self._margin_rate = margin_rate
        self._clock = clock
        self._overtake_rng = random.Random(f"{seed}:overtake")
        self._histories = {}      # instrument code -> PriceHistory
        self._markets = {}        # instrument code -> LiveMarket, in creation order
        self._subscriptions = {}  # quote context -> {(code as given, subtype): push wanted}
        self._unlocked = set()    # trade contexts unlocked for REAL trading
        self._accounts = [        # every account, in the order the daemon lists them
            Account(acc_id, kind, env, markets, start_cash, margin_rate, currency, *more)
            for acc_id, kind, env, markets, currency, *more in accounts]
        self._account_tables = {}      # context kind -> the account list's table
        self._drops_after_taking = 0   # place_order calls still to lose their answer
        self._drop_downtime = 0.5
        self._orders = {}         # order id -> Order, in placement order
        self._resting = {}        # order id -> Order still live
        self._serials = {"order": 0, "deal": 0, "position": 0}
        self._push_counts = collections.Counter()
        self._history_requests = collections.deque()
        self._history_cache = collections.OrderedDict()
        self._ticker = None
        self._ticker_stop = None
        self._shut_down = False

    def __repr__(self):
        return f"<SimBroker seed={self.seed!r} at {self._now:%Y-%m-%d %H:%M:%S}>"

    # -- the backend interface ------------------------------------------------

    def handle(self, ctx, method, arguments):
        if method == "__init__":
            self._register(ctx)
            return None
        if method in _NO_ANSWER:
            return None
        if method == "set_handler":
            return RET_OK
        if method == "close":
            self._close(ctx)
            return None
        answer = self._client_answer(ctx, method, arguments)
        if answer is not None:
            return answer
        call = getattr(self, "_call_" + method, None)
        if call is None:
            return RET_ERROR, f"{method} is not offered by the simulated broker"
        return call(ctx, arguments)

    def _close(self, ctx):
        with self._lock:
            self._forget_connection(ctx)
            any_open = any(not c.closed for c in self.contexts if c is not ctx)
        if not any_open:
            self._stop_ticker()

    def _forget_connection(self, ctx):
        """A closed or dropped connection loses its subscriptions and its unlock."""
        self._subscriptions.pop(ctx, None)
        self._unlocked.discard(ctx)

    # -- markets ------------------------------------------------------------------

    def _instrument(self, code):
        return self._registry.get(code)

    def _history(self, inst):
        history = self._histories.get(inst.code)
        if history is None:
            history = self._histories[inst.code] = PriceHistory(inst, self.seed, self._start.date())
        return history

    def _market(self, inst):
        market = self._markets.get(inst.code)
        if market is None:
            history = self._history(inst)
            start_key = self._start.strftime("%Y-%m-%d %H:%M:%S")
            before = history.daily_bars_before(self._start.date(), 1)
            prev_close = before[-1].close if before else inst.price
            market = LiveMarket(inst, self.seed, history.price_at(start_key), prev_close, self._start)
            self._markets[inst.code] = market
        return market

    def _new_serial(self, kind):
        self._serials[kind] += 1
        return self._serials[kind]

    def step(self, n=1, prices=None):
        """Advance the market n ticks now, on this thread; returns the simulated time.

        prices maps codes to the price their market moves to on the first tick
        instead of a random move.
        """
        forced = {}
        with self._lock:
            for code, price in (prices or {}).items():
                inst = self._instrument(code)
                if inst is None:
                    raise ValueError(f"unknown stock {code}")
                self._market(inst)
                forced[inst.code] = price
            for _ in range(n):
                self._now += self._tick
                for code, market in self._markets.items():
                    market.move(self._now, forced.get(code))
                forced = {}
                self._match_resting()
                self._push_market()
            return self._now

    def _push_market(self):
        for ctx, subscribed in self._subscriptions.items():
            for (code, subtype), push in subscribed.items():
                if push:
                    self._push_subscribed(ctx, code, subtype)

    def _push_subscribed(self, ctx, code, subtype):
        if subtype == SubType.QUOTE:
            market = self._market(self._instrument(code))
            self._send(ctx, "quote", code,
                       make_table(QUOTE_COLUMNS, [market.quote_row(code, self._now)]))
        elif subtype == SubType.ORDER_BOOK:
            market = self._market(self._instrument(code))
            self._send(ctx, "orderbook", code, market.orderbook(code, self._now))

    def _send(self, ctx, push_kind, code, content):
        if not ctx.connected:
            return
        ctx.deliver_push(push_kind, RawPush(RET_OK, content))
        self._push_counts[(code, push_kind)] += 1

    def _trade_contexts(self, account):
        """The open contexts that get an account's pushes: those that keep it (its market and,
        for a real account, its firm)."""
        firm = account.list_row()["security_firm"]
        return [c for c in self.contexts if c.kind == account.kind and not c.closed
                and c.market_filter in (TrdMarket.NONE, *account.markets)
                and (account.env == TrdEnv.SIMULATE
                     or c.security_firm in (SecurityFirm.NONE, firm))]

    def _account(self, kind, env, market=None):
        """The first account of a context kind in an environment (authorised for market)."""
        for account in self._accounts:
            if account.kind == kind and account.env == env and (
                    market is None or market in account.markets):
                return account
        raise LookupError(f"no {env} {kind} account" + (f" for {market}" if market else ""))

    def _call_get_acc_list(self, ctx, a):
        # One table per context kind, handed out on every request (the accounts never change):
        # the client then works out its account choice once per table.
        with self._lock:
            table = self._account_tables.get(ctx.kind)
            if table is None:
                table = self._account_tables[ctx.kind] = account_table(
                    [acc.list_row() for acc in self._accounts if acc.kind == ctx.kind])
        return RET_OK, table

    def _chosen_account(self, a):
        """The account the client chose for a call."""
        acc_id = a.account["acc_id"]
        return next(acc for acc in self._accounts if acc.acc_id == acc_id)

    def _last_price(self, code):
        return self._market(self._instrument(code)).price

    # -- ticker -------------------------------------------------------------------

    def _ensure_ticker(self):
        with self._lock:
            if self._tick_interval is None or self._shut_down:
                return
            if self._ticker is not None and self._ticker.is_alive():
                return
            stop = threading.Event()
            self._ticker_stop = stop
            self._ticker = threading.Thread(target=self._run_ticker, args=(stop,),
                                            name="futu-sim-ticker", daemon=True)
            self._ticker.start()

    def _run_ticker(self, stop):
        while not stop.wait(self._tick_interval):
            try:
                self.step()
            except Exception:
                logger.exception("simulated market tick failed; the ticker stops")
                return

    def _stop_ticker(self):
        with self._lock:
            thread, stop = self._ticker, self._ticker_stop
            self._ticker = self._ticker_stop = None
        if stop is not None:
            stop.set()
        if thread is not None and thread is not threading.current_thread():
            thread.join(_TICKER_JOIN_TIMEOUT)

    @property
    def ticking(self):
        """Whether the ticker thread runs."""
        with self._lock:
            return self._ticker is not None and self._ticker.is_alive()

    # -- the daemon ---------------------------------------------------------------

    def restart_daemon(self, downtime=0.5):
        """Restart the daemon: every connection drops, and the daemon forgets what they had
        subscribed and unlocked. The market goes on (orders keep filling, their pushes are
        lost); each context reconnects after downtime seconds, subscribes and unlocks again.
        Returns the contexts dropped."""
        return self._drop_connections(downtime)

    def drop_after_taking(self, orders=1, downtime=0.5):
        """Make the next `orders` place_order calls that the broker takes lose the connection
        before their answer: the order lives at the broker (its pushes may be lost with the
        connection), the call answers "Disconnect", and the connection is back after downtime
        seconds."""
        with self._lock:
            self._drops_after_taking = orders
            self._drop_downtime = downtime

    def set_password(self, password):
        """Change the unlock password (a later unlock with the old one is refused)."""
        with self._lock:
            self._password = password

    def shutdown(self):
        """Stop the ticker for good and the delivery threads of every context."""
        with self._lock:
            self._shut_down = True
        self._stop_ticker()
        super().shutdown()

    # -- inspection -----------------------------------------------------------------

    @property
    def now(self):
        """The simulated time of the last tick."""
        with self._lock:
            return self._now

    def instrument(self, code):
        """The Instrument a code names; ValueError for an unknown stock."""
        with self._lock:
            inst = self._instrument(code)
        if inst is None:
            raise ValueError(f"unknown stock {code}")
        return inst

    def price(self, code):
        """The last price of a code's market."""
        with self._lock:
            return self._market(self.instrument(code)).price

    def book(self, code):
        """The order book now: {"Bid": [(price, volume, orders)], "Ask": [...]}, best first."""
        with self._lock:
            market = self._market(self.instrument(code))
            return {"Bid": [tuple(level) for level in market.bids],
                    "Ask": [tuple(level) for level in market.asks]}

    def orders(self, kind=None, env=None, market=None):
        """Snapshots of every order, in placement order, optionally of the accounts of a
        context kind, an environment and a trade market."""
        with self._lock:
            return [o.snapshot() for o in self._orders.values()
                    if (kind is None or o.account.kind == kind)
                    and (env is None or o.account.env == env)
                    and (market is None or market in o.account.markets)]

    def order(self, order_id):
        """The snapshot of one order; KeyError if there is none."""
        with self._lock:
            return self._orders[str(order_id)].snapshot()

    def positions(self, kind, env, market=None):
        """Open positions of an account (the first of the kind and environment, authorised
        for market if given): code -> {"qty" (short below zero), "cost_price"}."""
        with self._lock:
            account = self._account(kind, env, market)
            return {code: {"qty": p.qty, "cost_price": p.cost}
                    for code, p in account.positions.items()}

    def account(self, kind, env, market=None):
        """Money figures of an account (chosen as in positions): cash, power, total_assets,
        market_val, ..., and its acc_id and currency."""
        with self._lock:
            account = self._account(kind, env, market)
            return {**account.figures(self._last_price), "acc_id": account.acc_id,
                    "currency": account.currency}

    def accounts(self):
        """The daemon's accounts: (acc_id, kind, trd_env, markets), in its order."""
        with self._lock:
            return [(a.acc_id, a.kind, a.env, a.markets) for a in self._accounts]

    def push_counts(self):
        """Pushes delivered so far: (code, push kind) -> count."""
        with self._lock:
            return dict(self._push_counts)
