"""Quote and trade contexts.

Every call of a context, its construction and its lifecycle calls included, is
handed to the broker backend current at construction time:
``backend.handle(ctx, method_name, arguments)``, where ``arguments`` is a dict of
every parameter by name in signature order (defaults applied) that also carries
the caller's own ``args`` and ``kwargs``. The backend's answer is the call's
result. That call is the only coupling between the contexts and a backend.

Trade calls that need an account first ask for the account list (``get_acc_list``,
itself a call the backend answers with the daemon's unfiltered list) and choose the
account as the client does (``futu.accounts``); the chosen account row reaches the
backend as ``arguments.account`` (and the market the call is sent with as
``arguments.trd_market``). A call the client itself refuses (no account, an acc_id
outside the kept list, a place_order code of a malformed or unknown market prefix) still
reaches the backend, with ``arguments.refusal`` holding the client's answer, which the backend
returns without asking the broker. A context given no ``security_firm`` adopts one at its first
successful unlock (``futu.accounts.adopted_firm``), asking for the list to find it.

Pushes reach handlers through ``deliver_push``: on the context's delivery thread
(one per connection, FIFO, one push after another), or on the caller's thread.

Connection loss, as the client lives it: ``drop_connection`` cuts the link (pushes
still queued are discarded, later pushes are lost, synchronous calls block), and a
reconnect timer brings it back after a while on a new delivery thread, then calls
``on_api_socket_reconnected`` on the timer thread. The quote context's version
subscribes everything again with first push on; a trade context's version unlocks
again with the password it kept and, if that worked, subscribes the account pushes
again (a refused unlock leaves them off).
"""
import collections
import functools
import inspect
import logging
import threading

from futu import accounts, testing
from futu.constants import (
    RET_ERROR, RET_OK, AuType, Currency, KL_FIELD, KLType, OrderType, SecurityFirm,
    Session, TimeInForce, TrdEnv, TrdMarket,
)
from futu.handlers import HANDLER_BASES, push_kind_of

logger = logging.getLogger("futu")

CLOSED_MESSAGE = "Connection closed"
LIFECYCLE_METHODS = frozenset({"__init__", "set_handler", "start", "stop", "close"})
# Calls whose answer is a 3-tuple (code, data, next page key).
TRIPLE_RESULT_METHODS = frozenset({"request_history_kline"})
CLOSE_JOIN_TIMEOUT = 5.0
# Seconds between a drop and the reconnect when the caller names none (the client's timer).
RECONNECT_INTERVAL = 6.0
ACCOUNT_PUSH_KINDS = frozenset({"order", "deal"})
NO_PAPER_TRADING = "crypto trading has no simulated environment: only TrdEnv.REAL is offered"


class CallArguments(dict):
    """Bound arguments of one call, by name in signature order, plus the
    positional and keyword arguments exactly as the caller passed them."""

    def __init__(self, items, args, kwargs):
        super().__init__(items)
        self.args = tuple(args)
        self.kwargs = dict(kwargs)
        self.account = None     # the account row the client chose, for calls that need one
        self.trd_market = None  # the market the call is sent with
        self.refusal = None     # the client's own (RET_ERROR, message), nothing sent on


def _client_call(stub):
    """Give a context method the client's signature; the call goes to _dispatch."""
    signature = inspect.signature(stub)
    name = stub.__name__
    bind = _binder(signature)

    @functools.wraps(stub)
    def method(self, *args, **kwargs):
        items = bind(args, kwargs)
        if items is None:  # inspect binds the rest, and raises the client's error for a refusal
            bound = signature.bind(self, *args, **kwargs)
            bound.apply_defaults()
            items = list(bound.arguments.items())[1:]  # drop self
        return self._dispatch(name, CallArguments(items, args, kwargs))

    return method


def _binder(signature):
    """What `signature.bind(self, ...)` with its defaults applied gives, as (name, value) pairs
    after self, for a signature of plain parameters; None for a call it would refuse and for
    any other signature. The client's methods are called on every push and request, and
    inspect's binding costs tens of microseconds a call."""
    parameters = list(signature.parameters.values())[1:]
    if any(p.kind is not p.POSITIONAL_OR_KEYWORD for p in parameters):
        return lambda args, kwargs: None
    names = tuple(p.name for p in parameters)
    defaults = tuple(p.default for p in parameters)
    position = {n: i for i, n in enumerate(names)}
    empty = inspect.Parameter.empty

    def bind(args, kwargs):
        if len(args) > len(names):
            return None
        values = list(args) + list(defaults[len(args):])
        for key, value in kwargs.items():
            i = position.get(key, -1)
            if i < len(args):
                return None
            values[i] = value
        if any(value is empty for value in values):
            return None
        return list(zip(names, values))

    return bind


class _Delivery:
    """One daemon thread running queued pushes in order."""

    def __init__(self, name, run_one):
        self._name = name
        self._run_one = run_one
        self._items = collections.deque()
        self._cond = threading.Condition()
        self._pending = 0       # queued plus the one running
        self._stopping = False
        self._thread = None

    def enqueue(self, item):
        with self._cond:
            if self._stopping:
                return False
            if self._thread is None:
                self._thread = threading.Thread(target=self._loop, name=self._name, daemon=True)
                self._thread.start()
            self._items.append(item)
            self._pending += 1
            self._cond.notify_all()
            return True

    def _loop(self):
        while True:
            with self._cond:
                self._cond.wait_for(lambda: self._items or self._stopping)
                if not self._items:
                    return
                item = self._items.popleft()
            try:
                self._run_one(item)
            finally:
                with self._cond:
                    self._pending -= 1
                    self._cond.notify_all()

    def on_thread(self):
        return self._thread is threading.current_thread()

    def wait_idle(self, timeout):
        if self.on_thread():
            raise RuntimeError("wait_idle called from the delivery thread it waits for")
        with self._cond:
            if not self._cond.wait_for(lambda: self._pending == 0, timeout):
                raise TimeoutError(f"{self._name}: {self._pending} push(es) still pending after {timeout} s")

    def discard(self):
        """Forget the queued pushes and stop; the one running finishes, nothing is joined."""
        with self._cond:
            self._pending -= len(self._items)
            self._items.clear()
            self._stopping = True
            self._cond.notify_all()

    def stop(self, timeout=CLOSE_JOIN_TIMEOUT):
        """Stop taking pushes; the thread exits once the queue has drained."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
            thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout)


class _Context:
    kind = None  # "quote", "sec", "future" or "crypto"
    _serial = 0
    _serial_lock = threading.Lock()

    def _setup(self, arguments):
        with _Context._serial_lock:
            _Context._serial += 1
            self.serial = _Context._serial
        self.backend = testing.get_backend()
        self.host = arguments.get("host")
        self.port = arguments.get("port")
        self.callback_errors = []
        self._closed = False
        self._handlers = {}
        self._handlers_lock = threading.Lock()
        self._link = threading.Condition()
        self._connected = True
        self._connections = 1        # connections made so far, the first included
        self._reconnects_done = 0    # reconnects whose hook has returned
        self._reconnector = None     # (thread, stop event) while a reconnect is pending
        self._in_hook = None         # the thread running the reconnect hook, while it runs
        self._delivery = self._new_delivery()
        self._setup_kept()

    def _setup_kept(self):
        """State the client keeps across reconnects (the subclasses')."""

    def _new_delivery(self):
        name = f"futu-push-{self.kind}-{self.serial}"
        if self._connections > 1:
            name += f"-{self._connections}"
        return _Delivery(name, self._run_push)

    def __repr__(self):
        state = " closed" if getattr(self, "_closed", False) else ""
        return f"<{type(self).__name__} #{getattr(self, 'serial', '?')}{state}>"

    # -- dispatch -------------------------------------------------------

    def _dispatch(self, name, arguments):
        if name == "__init__":
            self._setup(arguments)
        elif name not in LIFECYCLE_METHODS:
            self._await_connection()
        self._before_call(name, arguments)
        response = self.backend.handle(self, name, arguments)
        if name == "__init__":
            return None
        if name == "set_handler":
            return self._install_handler(arguments["handler"], response)
        if name == "close":
            self._close_link()
            return response
        if self._closed and name not in LIFECYCLE_METHODS:
            return self.closed_response(name)
        self._keep(name, arguments, response)
        return self._after_call(name, response)

    def _before_call(self, name, arguments):
        """The client's own work before a call goes out (trade contexts choose accounts)."""

    def _after_call(self, name, response):
        """The client's own work on an answer (trade contexts filter the account list)."""
        return response

    def _keep(self, name, arguments, response):
        """What the client keeps of a call's outcome (subscriptions, the unlock password)."""

    @property
    def closed(self):
        return self._closed

    # -- connection ---------------------------------------------------------

    @property
    def connected(self):
        with self._link:
            return self._connected and not self._closed

    def _await_connection(self):
        """Synchronous calls made during an outage wait for the reconnect (or the close)."""
        with self._link:
            self._link.wait_for(lambda: self._connected or self._closed)

    def drop_connection(self, reconnect_after=None):
        """Lose the connection to the daemon; the reconnect timer brings it back after
        reconnect_after seconds (RECONNECT_INTERVAL when None). False if closed or
        already disconnected."""
        delay = RECONNECT_INTERVAL if reconnect_after is None else reconnect_after
        with self._link:
            if self._closed or not self._connected:
                return False
            self._connected = False
            self._on_link_lost()
            self._delivery.discard()
            stop = threading.Event()
            thread = threading.Thread(target=self._reconnect, args=(delay, stop),
                                      name=f"futu-reconnect-{self.kind}-{self.serial}",
                                      daemon=True)
            self._reconnector = (thread, stop)
        thread.start()
        return True

    def _reconnect(self, delay, stop):
        if stop.wait(delay):
            return
        with self._link:
            if self._closed:
                return
            self._connections += 1
            self._delivery = self._new_delivery()
            self._connected = True
            self._in_hook = threading.current_thread()
            self._link.notify_all()
        try:
            ret, msg = self.on_api_socket_reconnected()
            if ret != RET_OK:
                logger.warning("on_api_socket_reconnected fail: msg=%s", msg)
        except Exception as exc:   # the timer thread goes on; the error is only logged
            logger.warning("Exception in on_api_socket_reconnected", exc_info=exc)
            self.callback_errors.append(exc)
        finally:
            with self._link:
                self._in_hook = None
                self._reconnects_done += 1
                if self._reconnector is not None and self._reconnector[1] is stop:
                    self._reconnector = None
                self._link.notify_all()

    def wait_reconnected(self, timeout=10):
        """Block until no reconnect is pending and the last one's hook has returned (a close
        ends what is pending, not a hook that runs)."""
        with self._link:
            done = self._link.wait_for(lambda: self._in_hook is None and (
                self._closed or (self._connected and self._reconnector is None)), timeout)
        if not done:
            raise TimeoutError(f"{self!r} not reconnected after {timeout} s")

    @property
    def reconnecting(self):
        """Whether the calling thread runs this context's reconnect hook now."""
        with self._link:
            return self._in_hook is threading.current_thread()

    @property
    def reconnects(self):
        """Reconnects whose hook has returned."""
        with self._link:
            return self._reconnects_done

    def _on_link_lost(self):
        """What the connection's loss undoes; called with the link lock held."""

    def on_api_socket_reconnected(self):
        """Called on the reconnect timer thread once the new connection is usable."""
        return RET_OK, ""

    def _close_link(self):
        with self._link:
            self._closed = True
            reconnector, self._reconnector = self._reconnector, None
            self._link.notify_all()
        if reconnector is not None:
            reconnector[1].set()
        self._delivery.stop()

    def closed_response(self, method):
        """What a call on a closed context answers."""
        if method in TRIPLE_RESULT_METHODS:
            return RET_ERROR, CLOSED_MESSAGE, None
        return RET_ERROR, CLOSED_MESSAGE

    # -- handlers and pushes ----------------------------------------------

    def _install_handler(self, handler, response):
        kind = push_kind_of(handler)
        if kind is None:
            return RET_ERROR
        if response != RET_OK:
            return response
        with self._handlers_lock:
            self._handlers[kind] = handler
        return RET_OK

    def handler(self, push_kind):
        """The installed handler for a push kind, or None."""
        with self._handlers_lock:
            return self._handlers.get(push_kind)

    def deliver_push(self, push_kind, raw_push, sync=False):
        """Hand a raw push to the handler of its kind.

        sync=False queues it for the delivery thread and returns at once; a
        missing handler then drops it, and a raising handler is logged and
        recorded in callback_errors. sync=True runs the handler on the calling
        thread, returns its result and lets its exceptions propagate; a missing
        handler raises LookupError. A closed context takes no pushes.
        """
        if push_kind not in HANDLER_BASES:
            raise ValueError(f"unknown push kind {push_kind!r}; expected one of {list(HANDLER_BASES)}")
        if self._closed or not self._wants(push_kind):
            return None
        if not sync:
            with self._link:
                delivery = self._delivery if self._connected else None
            if delivery is not None:
                delivery.enqueue((push_kind, raw_push))
            return None
        handler = self.handler(push_kind)
        if handler is None:
            raise LookupError(f"{self!r} has no {push_kind} handler installed")
        return handler.on_recv_rsp(raw_push)

    def _wants(self, push_kind):
        """Whether a push of that kind reaches this context now (connected, subscribed)."""
        with self._link:
            return self._connected

    def _run_push(self, item):
        push_kind, raw_push = item
        handler = self.handler(push_kind)
        if handler is None:
            return
        try:
            handler.on_recv_rsp(raw_push)
        except Exception as exc:  # the client swallows handler errors and goes on
            logger.warning("Exception in push callback %s.on_recv_rsp(%r)",
                           type(handler).__name__, raw_push, exc_info=exc)
            self.callback_errors.append(exc)

    def wait_idle(self, timeout=5):
        """Block until every queued push has been handled; TimeoutError otherwise."""
        with self._link:
            delivery = self._delivery
        delivery.wait_idle(timeout)

    def shutdown_delivery(self):
        """Stop the delivery thread and any pending reconnect without a recorded close
        (test teardown)."""
        with self._link:
            reconnector, self._reconnector = self._reconnector, None
            delivery = self._delivery
        if reconnector is not None:
            reconnector[1].set()
        delivery.stop()

    # -- lifecycle --------------------------------------------------------

    @_client_call
    def set_handler(self, handler):
        """Install a push handler; its base class decides which pushes it gets."""

    @_client_call
    def start(self):
        """Pushes flow once a handler is set; kept for the client's interface."""

    @_client_call
    def stop(self):
        """Kept for the client's interface."""

    @_client_call
    def close(self):
        """Close the connection; pushes already queued are still delivered."""


def _succeeded(response):
    """Whether an answer reports success; one whose code cannot be compared with RET_OK does not
    (a scripted answer may hold anything, and the client hands it on unchanged)."""
    if not (isinstance(response, tuple) and len(response) >= 1):
        return False
    try:
        return bool(response[0] == RET_OK)
    except Exception:  # noqa: BLE001
        return False


def _names(value):
    """A code or type list as the client takes it: one str, or a list/tuple of them."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple)):
        return [v for v in value if isinstance(v, str)]
    return []


class OpenQuoteContext(_Context):
    kind = "quote"

    def _setup_kept(self):
        self._kept_subscriptions = {}   # (code, subtype) -> subscribe_push

    def _keep(self, name, arguments, response):
        if not _succeeded(response):
            return
        if name == "subscribe":
            with self._link:
                for code in _names(arguments["code_list"]):
                    for subtype in _names(arguments["subtype_list"]):
                        self._kept_subscriptions[(code, subtype)] = bool(arguments["subscribe_push"])
        elif name == "unsubscribe":
            with self._link:
                if arguments["unsubscribe_all"]:
                    self._kept_subscriptions.clear()
                for code in _names(arguments["code_list"]):
                    for subtype in _names(arguments["subtype_list"]):
                        self._kept_subscriptions.pop((code, subtype), None)

    def on_api_socket_reconnected(self):
        """Subscribes everything again, always with first push on."""
        with self._link:
            kept = dict(self._kept_subscriptions)
        per_code = collections.defaultdict(list)
        for (code, subtype), push in kept.items():
            per_code[(code, push)].append(subtype)
        groups = collections.defaultdict(list)   # (subtypes, push) -> codes
        for (code, push), subtypes in per_code.items():
            groups[(tuple(subtypes), push)].append(code)
        for (subtypes, push), codes in groups.items():
            ret, msg = self.subscribe(codes, list(subtypes), is_first_push=True, subscribe_push=push)
            if ret != RET_OK:
                return ret, msg
        return RET_OK, ""

    @_client_call
    def __init__(self, host='127.0.0.1', port=11111, is_encrypt=None, is_async_connect=False):
        pass

    @_client_call
    def subscribe(self, code_list, subtype_list, is_first_push=True, subscribe_push=True,
                  is_detailed_orderbook=False, extended_time=False, session=Session.NONE):
        pass

    @_client_call
    def unsubscribe(self, code_list, subtype_list, unsubscribe_all=False):
        pass

    @_client_call
    def get_cur_kline(self, code, num, ktype=KLType.K_DAY, autype=AuType.QFQ):
        pass

    @_client_call
    def get_capital_distribution(self, stock_code):
        pass

    @_client_call
    def request_history_kline(self, code, start=None, end=None, ktype=KLType.K_DAY,
                              autype=AuType.QFQ, fields=[KL_FIELD.ALL], max_count=1000,
                              page_req_key=None, extended_time=False, session=Session.NONE):
        pass


class _TradeContext(_Context):
    # Calls that reach one account, chosen by acc_id and acc_index.
    ACCOUNT_CALLS = frozenset({"place_order", "modify_order", "accinfo_query",
                               "position_list_query", "order_list_query",
                               "history_order_list_query", "deal_list_query",
                               "history_deal_list_query"})
    market_filter = TrdMarket.NONE  # the futures and crypto contexts keep all their accounts
    paper_trading = True

    def _setup(self, arguments):
        super()._setup(arguments)
        self.market_filter = arguments.get("filter_trdmarket", TrdMarket.NONE)
        self.security_firm = arguments.get("security_firm", SecurityFirm.NONE)

    def _before_call(self, name, arguments):
        if name not in self.ACCOUNT_CALLS or self._closed:
            return
        env = arguments["trd_env"]
        if env not in (TrdEnv.REAL, TrdEnv.SIMULATE):
            return  # the environment check answers first
        if env == TrdEnv.SIMULATE and not self.paper_trading:
            arguments.refusal = (RET_ERROR, NO_PAPER_TRADING)
            return
        ret, listed = self.get_acc_list()
        if ret != RET_OK:
            arguments.refusal = (ret, listed)
            return
        ret, chosen = accounts.choose_account(listed, env, arguments["acc_id"],
                                              arguments["acc_index"], self.market_filter,
                                              self.security_firm, type(self).__name__)
        if ret != RET_OK:
            arguments.refusal = (ret, chosen)
            return
        if name == "place_order":
            refused = accounts.code_refusal(arguments["code"]) or \
                accounts.remark_refusal(arguments["remark"])
            if refused is not None:
                arguments.refusal = refused
                return
        arguments.account = chosen
        if name == "place_order" and self.kind == "sec":
            arguments.trd_market = accounts.trade_market_of(arguments["code"], env)
        else:
            arguments.trd_market = (chosen["trdmarket_auth"] or [TrdMarket.NONE])[0]

    def _after_call(self, name, response):
        if name != "get_acc_list" or not isinstance(response, tuple) or response[0] != RET_OK:
            return response
        return RET_OK, accounts.kept_accounts(response[1], self.market_filter, self.security_firm)

    @_client_call
    def get_acc_list(self):
        """The kept accounts; asks the daemon for its list on every call."""

    def _setup_kept(self):
        self._kept_unlock = None        # (password, password_md5) of the last unlock
        self._account_pushes = True     # order and deal pushes subscribed

    def _keep(self, name, arguments, response):
        if name == "unlock_trade" and _succeeded(response):
            with self._link:
                if arguments["is_unlock"]:
                    self._kept_unlock = (arguments["password"], arguments["password_md5"])
                    self._account_pushes = True
                else:
                    self._kept_unlock = None
            if arguments["is_unlock"]:
                self._adopt_firm()

    def _adopt_firm(self):
        """Given no firm, the account-push subscription adopts the firm of the first real
        account kept, asking the daemon for the list to find it."""
        if self.security_firm != SecurityFirm.NONE:
            return
        ret, listed = self.get_acc_list()
        if ret == RET_OK:
            self.security_firm = accounts.adopted_firm(listed)

    def _on_link_lost(self):
        self._account_pushes = False

    def _wants(self, push_kind):
        with self._link:
            return self._connected and (push_kind not in ACCOUNT_PUSH_KINDS or self._account_pushes)

    @property
    def account_pushes(self):
        """Whether order and deal pushes reach this context."""
        with self._link:
            return self._account_pushes

    def on_api_socket_reconnected(self):
        """Unlocks again with the kept password; only if that works (or none was kept) are
        the account pushes subscribed again."""
        with self._link:
            kept = self._kept_unlock
        if kept is not None:
            ret, data = self.unlock_trade(*kept)
            if ret != RET_OK:
                return ret, data
        with self._link:
            self._account_pushes = True
        return RET_OK, ""

    @_client_call
    def order_list_query(self, order_id="", status_filter_list=[], code="", start="", end="",
                         trd_env=TrdEnv.REAL, acc_id=0, acc_index=0, refresh_cache=False,
                         order_market=TrdMarket.NONE):
        pass

    @_client_call
    def history_order_list_query(self, status_filter_list=[], code="", start="", end="",
                                 trd_env=TrdEnv.REAL, acc_id=0, acc_index=0,
                                 order_market=TrdMarket.NONE):
        pass

    @_client_call
    def deal_list_query(self, code="", trd_env=TrdEnv.REAL, acc_id=0, acc_index=0,
                        refresh_cache=False, deal_market=TrdMarket.NONE):
        pass

    @_client_call
    def history_deal_list_query(self, code="", start="", end="", trd_env=TrdEnv.REAL, acc_id=0,
                                acc_index=0, deal_market=TrdMarket.NONE):
        pass
    @_client_call
    def unlock_trade(self, password=None, password_md5=None, is_unlock=True):
        pass

    @_client_call
    def place_order(self, price, qty, code, trd_side, order_type=OrderType.NORMAL, adjust_limit=0,
                    trd_env=TrdEnv.REAL, acc_id=0, acc_index=0, remark=None,
                    time_in_force=TimeInForce.DAY, fill_outside_rth=False, aux_price=None,
                    trail_type=None, trail_value=None, trail_spread=None):
        pass

    @_client_call
    def modify_order(self, modify_order_op, order_id, qty, price, adjust_limit=0,
                     trd_env=TrdEnv.REAL, acc_id=0, acc_index=0, aux_price=None,
                     trail_type=None, trail_value=None, trail_spread=None):
        pass

    @_client_call
    def accinfo_query(self, trd_env=TrdEnv.REAL, acc_id=0, acc_index=0, refresh_cache=False,
                      currency=Currency.HKD):
        pass

    @_client_call
    def position_list_query(self, code='', pl_ratio_min=None, pl_ratio_max=None,
                            trd_env=TrdEnv.REAL, acc_id=0, acc_index=0, refresh_cache=False):
        pass


class OpenSecTradeContext(_TradeContext):
    kind = "sec"

    @_client_call
    def __init__(self, filter_trdmarket=TrdMarket.HK, host='127.0.0.1', port=11111,
                 is_encrypt=None, security_firm=SecurityFirm.NONE):
        pass


class OpenFutureTradeContext(_TradeContext):
    kind = "future"

    @_client_call
    def __init__(self, host='127.0.0.1', port=11111, is_encrypt=None,
                 security_firm=SecurityFirm.NONE):
        pass


class OpenCryptoTradeContext(_TradeContext):
    kind = "crypto"
    paper_trading = False  # refused by the client itself

    @_client_call
    def __init__(self, host='127.0.0.1', port=11111, security_firm=SecurityFirm.FUTUSECURITIES):
        pass
