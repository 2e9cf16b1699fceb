"""The live market of one instrument: a random walk on the tick grid, a ten-level
order book one tick wide around it, the session figures of quote pushes and the
bars the live ticks make. Trades all day long: trading hours shape only the
history."""
import collections
import random
from datetime import timedelta

from futu.sim.history import Bar
from futu.tables import QUOTE_COLUMNS

BOOK_DEPTH = 10
LIVE_BARS_KEPT = 1000
_QUOTE_NA = {c: "N/A" for c in QUOTE_COLUMNS}


def minute_key(moment):
    """The time_key of the one-minute bar holding moment (bars carry their end time)."""
    start = moment.replace(second=0, microsecond=0)
    end = start if start == moment else start + timedelta(minutes=1)
    return end.strftime("%Y-%m-%d %H:%M:%S")


def _millis(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]


class _BarMaker:
    """Bars of one length built from live ticks: the completed ones and the current."""

    def __init__(self):
        self.done = collections.deque(maxlen=LIVE_BARS_KEPT)
        self._current = None   # [key, open, close, high, low, volume, turnover, last_close]

    def add(self, key, previous_price, price, volume, turnover):
        bar = self._current
        if bar is None or bar[0] != key:
            if bar is not None:
                self.done.append(Bar(*bar))
            last_close = bar[2] if bar is not None else previous_price
            bar = self._current = [key, previous_price, price, max(previous_price, price),
                                   min(previous_price, price), 0, 0.0, last_close]
        bar[2] = price
        bar[3] = max(bar[3], price)
        bar[4] = min(bar[4], price)
        bar[5] += volume
        bar[6] = round(bar[6] + turnover, 2)

    def bars(self):
        """Completed bars then the current one, oldest first."""
        bars = list(self.done)
        if self._current is not None:
            bars.append(Bar(*self._current))
        return bars


class LiveMarket:
    def __init__(self, instrument, seed, price, prev_close, now):
        self.instrument = instrument
        self._rng = random.Random(f"{seed}:{instrument.code}:live")
        self.price = instrument.on_tick(price)
        self._start_session(now, self.price, prev_close)
        self.minutes = _BarMaker()
        self.days = _BarMaker()
        self.bids = []   # [price, volume, order count], best first
        self.asks = []
        self._recv_delay = timedelta(0)
        self._rebuild_book()

    def _start_session(self, now, price, prev_close):
        self.day = now.date()
        self.prev_close = prev_close
        self.open = self.high = self.low = price
        self.volume = 0
        self.turnover = 0.0

    def move(self, now, to_price=None):
        """One tick at moment now: a random move of move_ticks ticks (or a move to
        to_price), some traded volume, then a fresh order book."""
        inst, rng = self.instrument, self._rng
        if now.date() != self.day:
            self._start_session(now, self.price, self.price)
        previous = self.price
        if to_price is None:
            draw = rng.random()
            step = -1 if draw < 0.3 else (1 if draw >= 0.7 else 0)
            self.price = inst.on_tick(previous + step * inst.move_ticks * inst.tick)
        else:
            self.price = inst.on_tick(to_price)
        traded = inst.book_unit * int(rng.random() * 5)
        turnover = round(traded * self.price * inst.multiplier, 2)
        self.high = max(self.high, self.price)
        self.low = min(self.low, self.price)
        self.volume += traded
        self.turnover = round(self.turnover + turnover, 2)
        self.minutes.add(minute_key(now), previous, self.price, traded, turnover)
        self.days.add(now.strftime("%Y-%m-%d 00:00:00"), previous, self.price, traded, turnover)
        self._rebuild_book()

    def _rebuild_book(self):
        inst, uniform = self.instrument, self._rng.random
        tick, decimals, unit = inst.tick, inst.decimals, inst.book_unit
        self.bids = [[round(self.price - i * tick, decimals), unit * (1 + int(uniform() * 20)),
                      1 + int(uniform() * 10)] for i in range(BOOK_DEPTH)]
        self.asks = [[round(self.price + (i + 1) * tick, decimals), unit * (1 + int(uniform() * 20)),
                      1 + int(uniform() * 10)] for i in range(BOOK_DEPTH)]
        self._recv_delay = timedelta(milliseconds=1 + int(uniform() * 400))

    # -- pushes ----------------------------------------------------------------

    def quote_row(self, code, now):
        """The quote-push row of this market under the code it was subscribed by."""
        inst = self.instrument
        row = dict(_QUOTE_NA)
        row.update({
            "code": code, "name": inst.name,
            "data_date": now.strftime("%Y-%m-%d"), "data_time": now.strftime("%H:%M:%S"),
            "last_price": float(self.price), "open_price": float(self.open),
            "high_price": float(self.high), "low_price": float(self.low),
            "prev_close_price": float(self.prev_close), "volume": int(self.volume),
            "turnover": float(self.turnover), "turnover_rate": 0.0,
            "amplitude": round((self.high - self.low) / self.prev_close * 100, 3),
            "suspension": False, "listing_date": inst.listing_date,
            "price_spread": float(inst.tick), "sec_status": "NORMAL",
        })
        if inst.kind == "future":
            row["contract_multiplier"] = float(inst.multiplier)
            row["last_settle_price"] = float(self.prev_close)
        return row

    def orderbook(self, code, now):
        """Order-book push content; receive times only for Hong Kong codes."""
        recv = _millis(now - self._recv_delay) if self.instrument.market == "HK" else ""
        return {
            "code": code, "name": self.instrument.name,
            "svr_recv_time_bid": recv, "svr_recv_time_ask": recv,
            "Bid": [(float(p), int(v), int(n), {}) for p, v, n in self.bids],
            "Ask": [(float(p), int(v), int(n), {}) for p, v, n in self.asks],
        }
