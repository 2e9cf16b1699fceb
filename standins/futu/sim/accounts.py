"""Orders, positions and accounts of the simulated broker, and the rows the client
tables are made of (place_order results, order and deal pushes and queries, account
info, position lists).

The simulated market runs on its own clock, but the order and deal queries take their
day windows from the host's calendar (as the gateway's "today" does): each order and
deal keeps the host's date of its making."""
from datetime import date

from futu.accounts import account_row
from futu.constants import OrderStatus, SimAccType, TrdEnv, TrdSide
from futu.sim.instruments import FUTURE
from futu.tables import ACCINFO_COLUMNS

LIVE_STATUSES = frozenset({OrderStatus.SUBMITTED, OrderStatus.FILLED_PART})
_CURRENCY_PREFIX = {"HKD": "hk", "USD": "us", "CNH": "cn", "JPY": "jp", "SGD": "sg",
                    "AUD": "au", "CAD": "ca", "MYR": "my"}


def quantity(value):
    """A quantity without floating-point residue (crypto quantities are fractional)."""
    return round(value, 8)


def time_text(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]


class Order:
    def __init__(self, order_id, account, instrument, side, order_type, price, qty, now,
                 remark, time_in_force, freeze_unit):
        self.order_id = order_id
        self.account = account
        self.instrument = instrument
        self.side = side
        self.order_type = order_type
        self.price = price
        self.qty = qty
        self.remark = remark
        self.time_in_force = time_in_force
        self.freeze_unit = freeze_unit      # cash per unit held back while a buy rests
        self.dealt_qty = 0.0
        self.dealt_avg_price = 0.0
        self.status = OrderStatus.SUBMITTED
        self.create_time = self.updated_time = now
        self.day = date.today()

    @property
    def remaining(self):
        return quantity(self.qty - self.dealt_qty)

    @property
    def live(self):
        return self.status in LIVE_STATUSES

    def record_fill(self, qty, price, now):
        total = quantity(self.dealt_qty + qty)
        self.dealt_avg_price = (self.dealt_avg_price * self.dealt_qty + price * qty) / total
        self.dealt_qty = total
        self.status = OrderStatus.FILLED_ALL if self.remaining <= 0 else OrderStatus.FILLED_PART
        self.updated_time = now

    def cancel(self, now):
        self.status = OrderStatus.CANCELLED_PART if self.dealt_qty > 0 else OrderStatus.CANCELLED_ALL
        self.updated_time = now

    def _common(self):
        inst = self.instrument
        return {
            "code": inst.code, "stock_name": inst.name, "trd_side": self.side,
            "order_type": self.order_type, "order_status": self.status,
            "order_id": self.order_id, "qty": float(self.qty), "price": float(self.price),
            "create_time": time_text(self.create_time), "updated_time": time_text(self.updated_time),
            "dealt_qty": float(self.dealt_qty), "dealt_avg_price": float(self.dealt_avg_price),
            "last_err_msg": "", "remark": self.remark, "time_in_force": self.time_in_force,
            "fill_outside_rth": False, "session": "N/A", "aux_price": "N/A",
            "trail_type": "N/A", "trail_value": "N/A", "trail_spread": "N/A",
            "currency": inst.currency, "jp_acc_type": "N/A",
        }

    def place_row(self):
        return self._common()

    def push_row(self):
        return {**self._common(), "trd_env": self.account.env,
                "trd_market": self.instrument.trd_market}

    def list_row(self):
        """A row of the order queries: no trd_env or trd_market, the market as order_market."""
        return {**self._common(), "order_market": self.instrument.trd_market,
                "expire_time": "N/A", "amount": "N/A", "strategy_type": "N/A", "combo_legs": []}

    def snapshot(self):
        """A plain view for inspection."""
        return {"order_id": self.order_id, "kind": self.account.kind, "trd_env": self.account.env,
                "acc_id": self.account.acc_id,
                "code": self.instrument.code, "trd_side": self.side, "order_type": self.order_type,
                "price": self.price, "qty": self.qty, "dealt_qty": self.dealt_qty,
                "dealt_avg_price": self.dealt_avg_price, "order_status": self.status,
                "create_time": time_text(self.create_time),
                "updated_time": time_text(self.updated_time), "remark": self.remark}


def deal_row(order, deal_id, qty, price, now):
    return {
        "trd_env": order.account.env, "code": order.instrument.code,
        "stock_name": order.instrument.name, "deal_id": deal_id, "order_id": order.order_id,
        "qty": float(qty), "price": float(price), "trd_side": order.side,
        "create_time": time_text(now), "counter_broker_id": 0, "counter_broker_name": "",
        "trd_market": order.instrument.trd_market, "status": "OK", "jp_acc_type": "N/A",
    }


def deal_list_row(order, deal_id, qty, price, now):
    """A row of the deal queries: the market as deal_market, no trd_env."""
    row = deal_row(order, deal_id, qty, price, now)
    row["deal_market"] = row.pop("trd_market")
    del row["trd_env"]
    return row


class Position:
    """A net position: signed quantity (short below zero) at an average cost."""

    def __init__(self, instrument, position_id):
        self.instrument = instrument
        self.position_id = position_id
        self.qty = 0.0
        self.cost = 0.0
        self.realized = 0.0
        self.today = {"buy_qty": 0.0, "buy_val": 0.0, "sell_qty": 0.0, "sell_val": 0.0}

    def apply(self, signed_qty, price):
        """Book a fill; returns the profit or loss it realised."""
        mult = self.instrument.multiplier
        side = "buy" if signed_qty > 0 else "sell"
        self.today[side + "_qty"] = quantity(self.today[side + "_qty"] + abs(signed_qty))
        self.today[side + "_val"] = round(self.today[side + "_val"] + abs(signed_qty) * price * mult, 2)
        realized = 0.0
        if self.qty == 0 or (self.qty > 0) == (signed_qty > 0):
            new_qty = quantity(self.qty + signed_qty)
            self.cost = (abs(self.qty) * self.cost + abs(signed_qty) * price) / abs(new_qty)
            self.qty = new_qty
        else:
            closed = min(abs(signed_qty), abs(self.qty))
            realized = closed * (price - self.cost) * mult * (1 if self.qty > 0 else -1)
            new_qty = quantity(self.qty + signed_qty)
            if new_qty == 0:
                self.cost = 0.0
            elif (new_qty > 0) != (self.qty > 0):
                self.cost = price   # flipped: the rest opened at this fill's price
            self.qty = new_qty
        self.realized += realized
        return realized

    def row(self, last, pending_sell):
        inst = self.instrument
        size = abs(self.qty)
        market_val = self.qty * last * inst.multiplier
        pl_val = (last - self.cost) * self.qty * inst.multiplier
        basis = self.cost * size * inst.multiplier
        pl_ratio = pl_val / basis * 100 if basis else 0.0
        can_sell = max(0.0, quantity(self.qty - pending_sell)) if self.qty > 0 else 0.0
        today = self.today
        return {
            "code": inst.code, "stock_name": inst.name, "position_market": inst.trd_market,
            "qty": float(size), "can_sell_qty": float(can_sell), "cost_price": float(self.cost),
            "cost_price_valid": True, "average_cost": float(self.cost),
            "diluted_cost": float(self.cost), "market_val": round(market_val, 2),
            "nominal_price": float(last), "pl_ratio": round(pl_ratio, 4), "pl_ratio_valid": True,
            "pl_ratio_avg_cost": round(pl_ratio, 4), "pl_val": round(pl_val, 2),
            "pl_val_valid": True, "today_buy_qty": today["buy_qty"],
            "today_buy_val": today["buy_val"], "today_pl_val": round(pl_val + self.realized, 2),
            "today_trd_val": round(today["buy_val"] + today["sell_val"], 2),
            "today_sell_qty": today["sell_qty"], "today_sell_val": today["sell_val"],
            "position_side": "LONG" if self.qty > 0 else "SHORT",
            "unrealized_pl": round(pl_val, 2), "realized_pl": round(self.realized, 2),
            "currency": inst.currency, "position_id": self.position_id,
        }


class Account:
    """One account: a trade-context kind ("sec", "future", "crypto") in one
    environment, with its id, the trade markets it may trade and, for paper accounts,
    what it holds. Stocks and coins settle in cash; futures only move cash by the
    profit or loss they realise, and tie up margin while open."""

    def __init__(self, acc_id, kind, env, markets, cash, margin_rate, currency="HKD",
                 sim_acc_type=None, security_firm=None, status="ACTIVE"):
        self.acc_id = acc_id
        self.security_firm = security_firm   # None: the Hong Kong firm for a real account
        self.status = status                 # "DISABLED": listed, but takes no order
        self.kind = kind
        self.env = env
        self.markets = tuple(markets)
        self.sim_acc_type = sim_acc_type or (SimAccType.STOCK if env == TrdEnv.SIMULATE
                                             else SimAccType.NONE)
        self.currency = currency
        self.cash = float(cash)
        self.realized_pl = 0.0
        self.margin_rate = margin_rate
        self.positions = {}     # code -> Position, only non-flat ones
        self.orders = {}        # order id -> Order, every order ever placed
        self._live = {}         # order id -> Order still working
        self.deals = []         # (host date, deal query row), REAL accounts only

    def list_row(self):
        """The account as the daemon lists it."""
        return account_row(self.acc_id, self.env, self.markets, self.sim_acc_type,
                           self.security_firm, acc_status=self.status)

    def add_order(self, order):
        self.orders[order.order_id] = order
        self._live[order.order_id] = order

    def retire(self, order):
        """Forget a filled or cancelled order among the working ones."""
        self._live.pop(order.order_id, None)

    def live_orders(self):
        return list(self._live.values())

    def pending_sell(self, code):
        return quantity(sum(o.remaining for o in self._live.values()
                            if o.side == TrdSide.SELL and o.instrument.code == code))

    def held(self, code):
        position = self.positions.get(code)
        return position.qty if position is not None else 0.0

    def apply_fill(self, instrument, side, qty, price, new_position_id):
        signed = qty if side == TrdSide.BUY else -qty
        position = self.positions.get(instrument.code)
        if position is None:
            position = self.positions[instrument.code] = Position(instrument, new_position_id())
        realized = position.apply(signed, price)
        self.realized_pl += realized
        if instrument.kind == FUTURE:
            self.cash += realized
        else:
            self.cash -= signed * price * instrument.multiplier
        self.cash = round(self.cash, 8)
        if position.qty == 0:
            del self.positions[instrument.code]

    def figures(self, last_price):
        """Money figures; last_price(code) gives the market price of a position."""
        stock_mv = futures_pl = margin = long_mv = short_mv = 0.0
        for code, position in self.positions.items():
            inst, last = position.instrument, last_price(code)
            value = position.qty * last * inst.multiplier
            if inst.kind == FUTURE:
                futures_pl += (last - position.cost) * position.qty * inst.multiplier
                margin += abs(value) * self.margin_rate
            else:
                stock_mv += value
            long_mv += max(value, 0.0)
            short_mv += max(-value, 0.0)
        frozen = sum((o.remaining * o.freeze_unit for o in self.live_orders()
                      if o.side == TrdSide.BUY and o.instrument.kind != FUTURE), 0.0)
        total = self.cash + stock_mv + futures_pl
        return {
            "cash": self.cash, "frozen_cash": frozen, "market_val": long_mv - short_mv,
            "long_mv": long_mv, "short_mv": short_mv, "total_assets": total,
            "power": self.cash + futures_pl - frozen - margin, "initial_margin": margin,
            "unrealized_pl": futures_pl, "realized_pl": self.realized_pl,
        }

    def accinfo_row(self, last_price):
        f = {k: float(round(v, 2)) for k, v in self.figures(last_price).items()}
        row = {c: "N/A" for c in ACCINFO_COLUMNS}
        withdrawable = max(0.0, round(f["cash"] - f["frozen_cash"], 2))
        row.update({
            "power": f["power"], "total_assets": f["total_assets"],
            "securities_assets": f["total_assets"], "fund_assets": 0.0, "bond_assets": 0.0,
            "cash": f["cash"], "market_val": f["market_val"], "long_mv": f["long_mv"],
            "short_mv": f["short_mv"], "pending_asset": 0.0, "interest_charged_amount": 0.0,
            "frozen_cash": f["frozen_cash"], "avl_withdrawal_cash": withdrawable,
            "max_withdrawal": withdrawable, "currency": self.currency,
            "realized_pl": f["realized_pl"],
        })
        if self.kind != "crypto":
            row["max_power_short"] = f["power"]
            row["net_cash_power"] = f["cash"]
        if self.kind == "future":
            margin = f["initial_margin"]
            row.update({"available_funds": f["power"], "unrealized_pl": f["unrealized_pl"],
                        "initial_margin": margin, "margin_call_margin": round(margin * 0.9, 2),
                        "maintenance_margin": round(margin * 0.8, 2)})
        for prefix in _CURRENCY_PREFIX.values():
            mine = prefix == _CURRENCY_PREFIX[self.currency]
            row[f"{prefix}_cash"] = f["cash"] if mine else 0.0
            row[f"{prefix}_avl_withdrawal_cash"] = withdrawable if mine else 0.0
            row[f"{prefix}_net_cash_power"] = f["cash"] if mine else 0.0
            row[f"{prefix}_assets"] = f["total_assets"] if mine else 0.0
        return row

    def position_rows(self, last_price, code=""):
        return [p.row(last_price(c), self.pending_sell(c)) for c, p in self.positions.items()
                if not code or c == code]


# The simulated daemon's accounts, in the order it lists them: (acc_id, context kind,
# environment, trade markets, currency, paper account kind[, firm[, status]]). The real
# securities account is universal; paper accounts are separate per market, futures paper
# accounts too.
ACCOUNT_PLAN = (
    (281756455983234027, "sec", TrdEnv.REAL, ("HK", "US", "HKCC"), "HKD", None),
    (3450309, "sec", TrdEnv.SIMULATE, ("HK",), "HKD", SimAccType.STOCK),
    (3450311, "sec", TrdEnv.SIMULATE, ("US",), "USD", SimAccType.STOCK),
    (281756460288214500, "future", TrdEnv.REAL, ("FUTURES",), "HKD", None),
    (6450300, "future", TrdEnv.SIMULATE, ("FUTURES_SIMULATE_HK",), "HKD", SimAccType.FUTURES),
    (6450301, "future", TrdEnv.SIMULATE, ("FUTURES_SIMULATE_US",), "USD", SimAccType.FUTURES),
    (281756470288214502, "crypto", TrdEnv.REAL, ("CRYPTO",), "USD", None),
)
