"""Driving the client stand-in from tests.

Contexts hand every call to the current backend (``set_backend``/``get_backend``).
``ScriptedBroker`` is the backend for tests: it records every call with its
arguments, answers from scripted responses and injects pushes.
"""
import collections
import threading
from dataclasses import dataclass
from typing import Any

from futu.accounts import account_row, account_table
from futu.backend import ContextBackend
from futu.constants import RET_ERROR, RET_OK, SimAccType, TrdEnv, TrdMarket
from futu.push import RawPush

__all__ = ["Call", "PAPER_DEAL_QUERY_REFUSAL", "RawPush", "ScriptedBroker", "TakenThenDropped",
           "get_backend", "set_backend"]

# What the daemon answers a deal query of a paper account.
PAPER_DEAL_QUERY_REFUSAL = "simulated trading does not support deal queries"
DEAL_QUERIES = frozenset({"deal_list_query", "history_deal_list_query"})
# The latest state the daemon pushes again when a subscription is made with first push on.
FIRST_PUSH_KINDS = frozenset({"quote", "orderbook"})

_backend = None
_backend_lock = threading.Lock()


def get_backend():
    """The backend new contexts attach to; a fresh ScriptedBroker until one is set."""
    global _backend
    with _backend_lock:
        if _backend is None:
            _backend = ScriptedBroker()
        return _backend


def set_backend(backend):
    """Make backend the one new contexts attach to; returns the previous one."""
    global _backend
    with _backend_lock:
        previous, _backend = _backend, backend
        return previous


@dataclass(frozen=True)
class Call:
    ctx: Any
    kind: str       # "quote", "sec", "future" or "crypto"
    method: str     # client method name; "__init__" for construction
    args: tuple     # positional arguments as the caller passed them
    kwargs: dict    # keyword arguments as the caller passed them, in the caller's order
    bound: dict     # every parameter by name, in signature order, defaults applied
    account: Any = None     # acc_id of the account the client chose (calls that need one)
    trd_market: Any = None  # the market the client sent the call with


# The daemon's account lists by context kind, in the daemon's order: one universal real
# account; paper accounts per market (a stock and an option account for Hong Kong).
HK_PAPER, HK_OPTION_PAPER, US_PAPER, CN_PAPER = 3450309, 3450310, 3450311, 3450312
REAL_UNIVERSAL = 281756455983234027
FUTURES_REAL, FUTURES_HK_PAPER, FUTURES_US_PAPER = 281756460288214500, 6450300, 6450301
CRYPTO_REAL = 281756470288214502
DEFAULT_ACCOUNTS = {
    "sec": (
        account_row(REAL_UNIVERSAL, TrdEnv.REAL,
                    [TrdMarket.HK, TrdMarket.US, TrdMarket.HKCC, TrdMarket.SG, TrdMarket.JP]),
        account_row(HK_PAPER, TrdEnv.SIMULATE, [TrdMarket.HK]),
        account_row(HK_OPTION_PAPER, TrdEnv.SIMULATE, [TrdMarket.HK], SimAccType.OPTION),
        account_row(US_PAPER, TrdEnv.SIMULATE, [TrdMarket.US]),
        account_row(CN_PAPER, TrdEnv.SIMULATE, [TrdMarket.CN]),
    ),
    "future": (
        account_row(FUTURES_REAL, TrdEnv.REAL, [TrdMarket.FUTURES]),
        account_row(FUTURES_HK_PAPER, TrdEnv.SIMULATE, [TrdMarket.FUTURES_SIMULATE_HK],
                    SimAccType.FUTURES),
        account_row(FUTURES_US_PAPER, TrdEnv.SIMULATE, [TrdMarket.FUTURES_SIMULATE_US],
                    SimAccType.FUTURES),
    ),
    "crypto": (account_row(CRYPTO_REAL, TrdEnv.REAL, [TrdMarket.CRYPTO]),),
}


# Answers given when nothing is scripted for a call.
_DEFAULT_OK = {"subscribe": (RET_OK, None), "unsubscribe": (RET_OK, None),
               "unlock_trade": (RET_OK, None), "set_handler": RET_OK}
_LIFECYCLE = frozenset({"__init__", "set_handler", "start", "stop", "close"})


def _default_response(method):
    if method in _DEFAULT_OK:
        return _DEFAULT_OK[method]
    if method in _LIFECYCLE:
        return None
    message = f"no scripted response for {method}"
    if method == "request_history_kline":
        return RET_ERROR, message, None
    return RET_ERROR, message


def _code_of(content):
    """The code a quote table (first row) or an order-book dict is about, if any."""
    try:
        code = content.get("code") if isinstance(content, dict) else content["code"][0]
    except (KeyError, IndexError, TypeError, AttributeError):
        return None
    return code if isinstance(code, str) else None


class TakenThenDropped:
    """A scripted answer: the daemon takes the call, then the connection drops before its
    answer comes, so the call answers "Disconnect" (for place_order the order lives at the
    broker). `taken`, if given, is called with the bound arguments first (to push the order,
    or queue the rows the catch-up will find); the context reconnects after reconnect_after
    seconds."""

    def __init__(self, taken=None, reconnect_after=0.05):
        self.taken = taken
        self.reconnect_after = reconnect_after


def _resolve(response, bound):
    if isinstance(response, BaseException):
        raise response
    if isinstance(response, type) and issubclass(response, BaseException):
        raise response()
    if callable(response):
        return response(bound)
    return response


class ScriptedBroker(ContextBackend):
    """Backend that answers calls from a script and records them.

    The daemon's account lists are DEFAULT_ACCOUNTS unless set_accounts replaces one;
    get_acc_list answers from them when nothing is queued for it.
    Responses queued for a method are used in FIFO order; a response may be a
    value (returned), an exception (raised), a callable (called with the
    bound-arguments dict, its result returned; it may inject pushes, e.g. an
    order push that overtakes place_order's return) or a TakenThenDropped (the call
    is taken, then the connection drops and the call answers "Disconnect"). A method made failing
    raises on every call. Calls on a closed context are recorded but consume
    nothing and answer "Connection closed". Deal queries of a paper account are
    refused, as the daemon refuses them, before any script is read.

    Reconnects: drop_connections() cuts every open context; each comes back on its
    reconnect timer and runs its on_api_socket_reconnected (the scripted answers of
    the unlock and subscribe calls it makes apply). Subscribing again there with first push on
    pushes again the last quote and order book pushed to that context for its codes.
    """

    def __init__(self):
        super().__init__()
        self.calls = []
        self._scripted = collections.defaultdict(collections.deque)
        self._failing = {}
        self._latest = {}   # (context, push kind, code) -> the last content pushed
        self._accounts = {kind: list(rows) for kind, rows in DEFAULT_ACCOUNTS.items()}
        # The table each account list is answered with, built on first use: every trade call
        # asks for the list, and the gateway only reads it.
        self._account_tables = {}

    # -- the backend interface --------------------------------------------

    def handle(self, ctx, method, arguments):
        account = getattr(arguments, "account", None)
        call = Call(ctx, ctx.kind, method, tuple(getattr(arguments, "args", ())),
                    dict(getattr(arguments, "kwargs", {})), dict(arguments),
                    None if account is None else account["acc_id"],
                    getattr(arguments, "trd_market", None))
        with self._lock:
            self.calls.append(call)
            if method == "__init__":
                self._register(ctx)
            if method not in _LIFECYCLE:
                answer = self._client_answer(ctx, method, arguments)
                if answer is not None:
                    return answer
            if method in DEAL_QUERIES and call.bound.get("trd_env") == TrdEnv.SIMULATE:
                return RET_ERROR, PAPER_DEAL_QUERY_REFUSAL
            if method in self._failing:
                response = self._failing[method]
            elif self._scripted[method]:
                response = self._scripted[method].popleft()
            elif method == "get_acc_list":
                table = self._account_tables.get(ctx.kind)
                if table is None:
                    table = self._account_tables[ctx.kind] = account_table(
                        self._accounts.get(ctx.kind, ()))
                response = RET_OK, table
            else:
                response = _default_response(method)
        if isinstance(response, TakenThenDropped):
            if response.taken is not None:
                response.taken(call.bound)
            with self._lock:
                self._forget_connection(ctx)
            ctx.drop_connection(response.reconnect_after)
            return RET_ERROR, "Disconnect"
        answer = _resolve(response, call.bound)
        if method == "subscribe" and ctx.reconnecting and call.bound.get("is_first_push") and \
                isinstance(answer, tuple) and answer and answer[0] == RET_OK:
            self._push_latest(ctx, call.bound.get("code_list"))
        return answer

    def _push_latest(self, ctx, code_list):
        codes = {code_list} if isinstance(code_list, str) else set(code_list or ())
        with self._lock:
            again = [(kind, content) for (c, kind, code), content in self._latest.items()
                     if c is ctx and code in codes]
        for kind, content in again:
            ctx.deliver_push(kind, RawPush(RET_OK, content))

    # -- scripting ----------------------------------------------------------

    def queue(self, method, *responses):
        """Answer the next calls of method with responses, one each, in order."""
        with self._lock:
            self._scripted[method].extend(responses)
        return self

    def set_accounts(self, kind, rows):
        """Make rows (futu.accounts.account_row dicts, in the daemon's order) the account
        list the daemon answers to contexts of that kind."""
        with self._lock:
            self._accounts[kind] = list(rows)
            self._account_tables.pop(kind, None)
        return self

    def account_list(self, kind):
        """The daemon's account list for contexts of that kind, as a new table."""
        with self._lock:
            return account_table(self._accounts.get(kind, ()))

    def failing(self, method, exc):
        """Make every later call of method raise exc (None makes it answer again)."""
        with self._lock:
            if exc is None:
                self._failing.pop(method, None)
            else:
                self._failing[method] = exc
        return self

    def unused_responses(self):
        """Scripted responses not consumed yet, by method."""
        with self._lock:
            return {method: list(queued) for method, queued in self._scripted.items() if queued}

    # -- inspecting -----------------------------------------------------------

    def calls_to(self, method, kind=None):
        with self._lock:
            return [c for c in self.calls if c.method == method and (kind is None or c.kind == kind)]

    def method_names(self):
        with self._lock:
            return [c.method for c in self.calls]

    # -- pushes ----------------------------------------------------------------

    def push(self, ctx_or_kind, kind_of_push, content, ret_code=RET_OK, sync=False):
        """Deliver content as a push of kind_of_push ("quote", "orderbook", "order", "deal").

        ctx_or_kind is a context or a context kind (its last context). With
        sync=False the push is queued on the context's delivery thread and this
        returns at once; with sync=True the handler runs here and its result is
        returned. With ret_code other than RET_OK, content is the error text.
        """
        ctx = self.context(ctx_or_kind) if isinstance(ctx_or_kind, str) else ctx_or_kind
        if kind_of_push in FIRST_PUSH_KINDS and ret_code == RET_OK:
            code = _code_of(content)
            if code is not None:
                with self._lock:
                    self._latest[(ctx, kind_of_push, code)] = content
        return ctx.deliver_push(kind_of_push, RawPush(ret_code, content), sync=sync)

    # -- connection loss -------------------------------------------------------------

    def drop_connections(self, reconnect_after=0.05, kinds=None):
        """Cut the connection of every open context (of the given kinds), as when the daemon goes
        away; each reconnects after reconnect_after seconds and runs its reconnect hook.
        Returns the contexts dropped."""
        return self._drop_connections(reconnect_after, kinds)

    def shutdown(self):
        """Stop the delivery threads of every context (no calls recorded) and forget the
        latest pushes kept for them: no context reconnects after this."""
        super().shutdown()
        with self._lock:
            self._latest.clear()
