"""Trade-context calls of the simulated broker: unlocking, placing, matching and
cancelling orders, account information and positions.

Matching: an order fills at the touch (the best ask for a buy, the best bid for a
sell), never at a worse price than its limit, for at most the volume left at the
touch in that tick; what is left rests and fills on later ticks.
"""
import hashlib
import hmac
import math
from datetime import date
from decimal import Decimal

from futu.constants import RET_ERROR, RET_OK, ModifyOrderOp, OrderStatus, OrderType, TrdEnv, TrdSide
from futu.sim.accounts import Order, deal_list_row, deal_row, quantity
from futu.sim.instruments import CRYPTO, FUTURE, STOCK
from futu.tables import (
    ACCINFO_COLUMNS, DEAL_LIST_COLUMNS, DEAL_PUSH_COLUMNS, MODIFY_ORDER_COLUMNS,
    ORDER_LIST_COLUMNS, ORDER_PUSH_COLUMNS, PLACE_ORDER_COLUMNS, POSITION_COLUMNS, make_table,
)
from futu.testing import PAPER_DEAL_QUERY_REFUSAL

# What each kind of trade context may trade.
TRADEABLE = {"sec": (STOCK, FUTURE), "future": (FUTURE,), "crypto": (CRYPTO,)}
ORDER_ID_BASE = 10 ** 18
DEAL_ID_BASE = 2 * 10 ** 18
POSITION_ID_BASE = 7 * 10 ** 18
OVERTAKE_WAIT = 2.0
WRONG_PASSWORD = "unlock failed: wrong password"
DISCONNECT = "Disconnect"   # the client's answer to a request in flight when the link drops
HISTORY_DAYS = 90   # the reach of the history queries from the one end given, or back from today
_MODIFY_OPS = frozenset(v for k, v in vars(ModifyOrderOp).items() if k.isupper())


def _whole(value, unit):
    """Whether value is a whole multiple of unit (within float noise)."""
    steps = value / unit
    return abs(steps - round(steps)) <= 1e-6


def _text(number):
    return format(Decimal(repr(float(number))).normalize(), "f")


def _window(start, end):
    """The host dates a history query covers, as the client fills in the end not given:
    "yyyy-MM-dd" texts, optionally with a time; a start alone reaches 90 days after it, an end
    alone 90 days before it, neither the last 90 days to today. (None, None, message) when a
    text is not a date."""
    days = []
    for text in (start, end):
        if text in ("", None):
            days.append(None)
            continue
        try:
            days.append(date.fromisoformat(str(text)[:10]))
        except ValueError:
            return None, None, f"ERROR. wrong time format: {text!r}"
    first, last = days
    if first and not last:
        last = date.fromordinal(first.toordinal() + HISTORY_DAYS)
    last = last or date.today()
    first = first or date.fromordinal(last.toordinal() - HISTORY_DAYS)
    return first, last, None


def _statuses(status_filter_list):
    return frozenset(status_filter_list or ())


def _number(value):
    """float(value) as the client sends it, or None."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


class TradeCalls:
    """Mixed into SimBroker; every method takes the broker lock itself."""

    def _env_refusal(self, ctx, env, trading):
        if env not in (TrdEnv.REAL, TrdEnv.SIMULATE):
            return f"ERROR. trd_env is wrong: {env!r}"
        if ctx.kind == "crypto" and env != TrdEnv.REAL:
            return "crypto trading has no simulated environment: only TrdEnv.REAL is offered"
        if trading and env == TrdEnv.REAL and ctx not in self._unlocked:
            return "please unlock trade first"
        return None

    # -- unlocking ----------------------------------------------------------------------

    def _call_unlock_trade(self, ctx, a):
        password, digest = a["password"], a["password_md5"]
        if password is None and digest is None:
            return RET_ERROR, "ERROR. password and password_md5 cannot both be None"
        expected = self._password.encode()
        if password is not None:
            right = hmac.compare_digest(str(password).encode(), expected)
        else:
            right = hmac.compare_digest(str(digest).lower().encode(),
                                        hashlib.md5(expected).hexdigest().encode())
        if not right:
            return RET_ERROR, WRONG_PASSWORD
        with self._lock:
            if a["is_unlock"]:
                self._unlocked.add(ctx)
            else:
                self._unlocked.discard(ctx)
        return RET_OK, None

    # -- orders ---------------------------------------------------------------------------

    def _call_place_order(self, ctx, a):
        with self._lock:
            answer, order = self._place(ctx, a)
            drop = order is not None and self._drops_after_taking > 0
            if drop:
                self._drops_after_taking -= 1
                self._forget_connection(ctx)
            wait = order is not None and self._overtake_rng.random() < self._push_before_return
        if drop:   # taken, and the connection goes before the answer
            ctx.drop_connection(self._drop_downtime)
            return RET_ERROR, DISCONNECT
        if wait:
            try:   # let the order's first pushes reach the handlers before the reply
                ctx.wait_idle(OVERTAKE_WAIT)
            except (RuntimeError, TimeoutError):
                pass
        return answer

    def _place(self, ctx, a):
        refusal = self._env_refusal(ctx, a["trd_env"], trading=True)
        if refusal:
            return (RET_ERROR, refusal), None
        code, side, order_type = a["code"], a["trd_side"], a["order_type"]
        inst = self._instrument(code)
        if inst is None:
            return (RET_ERROR, f"unknown stock {code}"), None
        if inst.kind not in TRADEABLE[ctx.kind]:
            return (RET_ERROR, f"{code} cannot be traded in a {ctx.kind} account"), None
        if side not in (TrdSide.BUY, TrdSide.SELL):
            return (RET_ERROR, f"trd_side {side} is not accepted"), None
        if order_type not in (OrderType.NORMAL, OrderType.MARKET):
            return (RET_ERROR, f"order type {order_type} is not offered by the simulated broker"), None
        qty, price = _number(a["qty"]), _number(a["price"])
        if qty is None:
            return (RET_ERROR, f"ERROR. qty is wrong: {a['qty']!r}"), None
        if price is None:
            return (RET_ERROR, f"ERROR. price is wrong: {a['price']!r}"), None
        refusal = self._quantity_refusal(inst, qty)
        if refusal is None and order_type == OrderType.NORMAL and price <= 0:
            refusal = "price must be greater than 0"
        if refusal:
            return (RET_ERROR, refusal), None
        qty = quantity(qty)
        account = self._chosen_account(a)
        if account.status == "DISABLED":
            return (RET_ERROR, f"account {account.acc_id} is disabled"), None
        if a.trd_market not in account.markets:
            return (RET_ERROR, f"account {account.acc_id} has no {a.trd_market} market "
                               f"authority"), None
        market = self._market(inst)
        touch = market.asks[0][0] if side == TrdSide.BUY else market.bids[0][0]
        reference = price if order_type == OrderType.NORMAL else touch
        refusal = self._funds_refusal(account, inst, side, qty, reference)
        if refusal:
            return (RET_ERROR, refusal), None
        freeze = reference * inst.multiplier if side == TrdSide.BUY and inst.kind != FUTURE else 0.0
        order_id = str(ORDER_ID_BASE + self._new_serial("order"))
        order = Order(order_id, account, inst, side, order_type, price, qty, self._now,
                      a["remark"] or "", a["time_in_force"], freeze)
        account.add_order(order)
        self._orders[order_id] = order
        self._resting[order_id] = order
        self._push_order(order)
        self._match(order, market)
        return (RET_OK, make_table(PLACE_ORDER_COLUMNS, [order.place_row()])), order

    @staticmethod
    def _quantity_refusal(inst, qty):
        if not qty > 0:
            return "quantity must be greater than 0"
        if inst.kind == STOCK and inst.lot_size > 1:
            if not _whole(qty, inst.lot_size):
                return f"quantity must be a multiple of lot size {inst.lot_size}"
        elif inst.kind == STOCK:
            if not _whole(qty, 1):
                return "quantity must be a whole number of shares"
        elif inst.kind == FUTURE:
            if not _whole(qty, 1):
                return "quantity must be a whole number of contracts"
        elif not _whole(qty, inst.qty_step):
            return f"quantity must be a multiple of {_text(inst.qty_step)}"
        return None

    def _funds_refusal(self, account, inst, side, qty, reference):
        figures = account.figures(self._last_price)
        held = account.held(inst.code)
        if inst.kind == FUTURE:
            signed = qty if side == TrdSide.BUY else -qty
            opening = max(0.0, abs(held + signed) - abs(held))
            if opening * reference * inst.multiplier * self._margin_rate > figures["power"] + 1e-6:
                return "insufficient margin"
            return None
        if side == TrdSide.BUY:
            if qty * reference * inst.multiplier > figures["power"] + 1e-6:
                return "insufficient buying power"
        elif inst.kind == CRYPTO and qty > quantity(held - account.pending_sell(inst.code)) + 1e-12:
            return "insufficient position to sell"
        return None

    def _match(self, order, market):
        """Fill what the touch of this tick offers within the order's limit."""
        levels = market.asks if order.side == TrdSide.BUY else market.bids
        touch, available = levels[0][0], levels[0][1]
        if available <= 0:
            return
        if order.order_type == OrderType.NORMAL:
            if (touch > order.price) if order.side == TrdSide.BUY else (touch < order.price):
                return
        qty = quantity(min(order.remaining, available))
        levels[0][1] = quantity(available - qty)
        self._fill(order, qty, touch)

    def _retire(self, order):
        self._resting.pop(order.order_id, None)
        order.account.retire(order)

    def _match_resting(self):
        for order in list(self._resting.values()):
            self._match(order, self._markets[order.instrument.code])

    def _fill(self, order, qty, price):
        order.record_fill(qty, price, self._now)
        order.account.apply_fill(order.instrument, order.side, qty, price,
                                 lambda: POSITION_ID_BASE + self._new_serial("position"))
        if not order.live:
            self._retire(order)
        self._push_order(order)
        if order.account.env == TrdEnv.REAL:
            deal_id = DEAL_ID_BASE + self._new_serial("deal")
            order.account.deals.append((date.today(),
                                        deal_list_row(order, deal_id, qty, price, self._now)))
            self._push_trade(order, "deal", lambda: make_table(
                DEAL_PUSH_COLUMNS, [deal_row(order, deal_id, qty, price, self._now)]))

    def _push_order(self, order):
        self._push_trade(order, "order", lambda: make_table(ORDER_PUSH_COLUMNS, [order.push_row()]))

    def _push_trade(self, order, push_kind, make_content):
        # Every connection to the account gets the account's pushes.
        for ctx in self._trade_contexts(order.account):
            self._send(ctx, push_kind, order.instrument.code, make_content())

    def _call_modify_order(self, ctx, a):
        op, order_id, env = a["modify_order_op"], a["order_id"], a["trd_env"]
        if order_id is None or str(order_id) == "":
            return RET_ERROR, "ERROR. the type of order_id param is wrong "
        if op not in _MODIFY_OPS:
            return RET_ERROR, f"ERROR. modify_order_op is wrong: {op!r}"
        if op != ModifyOrderOp.CANCEL:
            return RET_ERROR, f"modify operation {op} is not offered by the simulated broker"
        with self._lock:
            refusal = self._env_refusal(ctx, env, trading=True)
            if refusal:
                return RET_ERROR, refusal
            order = self._chosen_account(a).orders.get(str(order_id))
            if order is None:
                return RET_ERROR, f"unknown order id {order_id}"
            if order.status == OrderStatus.FILLED_ALL:
                return RET_ERROR, f"order {order_id} is already filled and cannot be cancelled"
            if not order.live:
                return RET_ERROR, f"order {order_id} is already cancelled"
            order.cancel(self._now)
            self._retire(order)
            self._push_order(order)
            return RET_OK, make_table(MODIFY_ORDER_COLUMNS, [{"trd_env": env, "order_id": order.order_id}])

    # -- account ---------------------------------------------------------------------------

    def _call_accinfo_query(self, ctx, a):
        with self._lock:
            refusal = self._env_refusal(ctx, a["trd_env"], trading=False)
            if refusal:
                return RET_ERROR, refusal
            row = self._chosen_account(a).accinfo_row(self._last_price)
        return RET_OK, make_table(ACCINFO_COLUMNS, [row])

    def _call_position_list_query(self, ctx, a):
        with self._lock:
            refusal = self._env_refusal(ctx, a["trd_env"], trading=False)
            if refusal:
                return RET_ERROR, refusal
            code, refusal = self._query_code(a)
            if refusal:
                return RET_ERROR, refusal
            rows = self._chosen_account(a).position_rows(self._last_price, code)
        return RET_OK, make_table(POSITION_COLUMNS, rows)

    def _query_code(self, a):
        """(the instrument code a query filters on, "" for every one; None) or (None, the
        refusal of an unknown code)."""
        code = a["code"] or ""
        if not code:
            return "", None
        inst = self._instrument(code)
        if inst is None:
            return None, f"unknown stock {code}"
        return inst.code, None

    # -- order and deal queries ----------------------------------------------------------

    def _order_rows(self, ctx, a, live):
        refusal = self._env_refusal(ctx, a["trd_env"], trading=False)
        if refusal:
            return None, refusal
        code, refusal = self._query_code(a)
        if refusal:
            return None, refusal
        wanted = _statuses(a["status_filter_list"])
        orders = self._chosen_account(a).orders.values()
        return [o for o in orders if o.live == live and (not code or o.instrument.code == code)
                and (not wanted or o.status in wanted)], None

    def _call_order_list_query(self, ctx, a):
        """The account's unfinished orders."""
        with self._lock:
            orders, refusal = self._order_rows(ctx, a, live=True)
            if refusal:
                return RET_ERROR, refusal
            order_id = str(a["order_id"] or "")
            rows = [o.list_row() for o in orders if not order_id or o.order_id == order_id]
        return RET_OK, make_table(ORDER_LIST_COLUMNS, rows)

    def _call_history_order_list_query(self, ctx, a):
        """The account's finished orders placed within the window."""
        first, last, refusal = _window(a["start"], a["end"])
        if refusal:
            return RET_ERROR, refusal
        with self._lock:
            orders, refusal = self._order_rows(ctx, a, live=False)
            if refusal:
                return RET_ERROR, refusal
            rows = [o.list_row() for o in orders if first <= o.day <= last]
        return RET_OK, make_table(ORDER_LIST_COLUMNS, rows)

    def _deal_rows(self, ctx, a, first, last):
        env = a["trd_env"]
        refusal = self._env_refusal(ctx, env, trading=False)
        if refusal:
            return None, refusal
        if env == TrdEnv.SIMULATE:
            return None, PAPER_DEAL_QUERY_REFUSAL
        code, refusal = self._query_code(a)
        if refusal:
            return None, refusal
        return [dict(row) for day, row in self._chosen_account(a).deals
                if first <= day <= last and (not code or row["code"] == code)], None

    def _call_deal_list_query(self, ctx, a):
        """Today's deals of the account."""
        today = date.today()
        with self._lock:
            rows, refusal = self._deal_rows(ctx, a, today, today)
        if refusal:
            return RET_ERROR, refusal
        return RET_OK, make_table(DEAL_LIST_COLUMNS, rows)

    def _call_history_deal_list_query(self, ctx, a):
        first, last, refusal = _window(a["start"], a["end"])
        if refusal:
            return RET_ERROR, refusal
        with self._lock:
            rows, refusal = self._deal_rows(ctx, a, first, last)
        if refusal:
            return RET_ERROR, refusal
        for row in rows or ():
            if row["order_id"] == "N/A":
                row["order_id"] = ""
        return RET_OK, make_table(DEAL_LIST_COLUMNS, rows)
