"""The simulated past of one instrument: a daily random walk from a fixed epoch and,
inside each trading day, one-minute bars bridging that day's open to its close.

Everything is a pure function of the seed, the instrument and the anchor day (the day
whose close is the instrument's reference price), so any window, asked for in any
order or in pages, gives the same bars.
"""
import collections
import math
import random
from datetime import date, timedelta

from futu.sim.instruments import CRYPTO, SESSIONS

EPOCH = date(2000, 1, 3)          # a Monday; no bars before it
LAST_DAY = date(2100, 12, 31)     # no bars after it
_MINUTE_CACHE_DAYS = 64


class Bar(collections.namedtuple(
        "Bar", "time_key open close high low volume turnover last_close")):
    """One bar; time_key "YYYY-MM-DD HH:MM:SS" (minute bars carry their end time)."""


def _index(day):
    return (day - EPOCH).days


def _day(index):
    return EPOCH + timedelta(days=index)


class PriceHistory:
    def __init__(self, instrument, seed, anchor_day):
        self.instrument = instrument
        self._seed = seed
        self._rng = random.Random(f"{seed}:{instrument.code}:daily")
        self._levels = []    # log price level at the close of day EPOCH + i
        self._shape = []     # (high extension, low extension) draws of day EPOCH + i
        self._level = 0.0
        self._last_index = _index(LAST_DAY)
        anchor = min(max(_index(anchor_day), 0), self._last_index)
        self._extend(anchor)
        self._scale = instrument.price / math.exp(self._levels[anchor])
        self._minutes = collections.OrderedDict()

    # -- days --------------------------------------------------------------

    def is_trading_day(self, index):
        return self.instrument.kind == CRYPTO or index % 7 < 5  # EPOCH is a Monday

    def _extend(self, index):
        vol = self.instrument.volatility
        gauss, uniform = self._rng.gauss, self._rng.random
        while len(self._levels) <= index:
            step, up, down = gauss(0.0, vol), uniform(), uniform()
            if self.is_trading_day(len(self._levels)):
                self._level += step
            self._levels.append(self._level)
            self._shape.append((up, down))

    def _close(self, index):
        self._extend(index)
        return self.instrument.on_tick(self._scale * math.exp(self._levels[index]))

    def day_bar(self, index):
        """(open, high, low, close, volume) of a trading day; the open is the close
        of the day before."""
        inst = self.instrument
        close = self._close(index)
        open_ = self._close(index - 1) if index > 0 else close
        up, down = self._shape[index]
        reach = inst.volatility * 0.6
        high = math.ceil(max(open_, close) * (1 + up * reach) / inst.tick - 1e-9) * inst.tick
        low = math.floor(min(open_, close) * (1 - down * reach) / inst.tick + 1e-9) * inst.tick
        volume = inst.book_unit * (1000 + int(4000 * up))
        return (open_, round(high, inst.decimals), round(max(low, inst.tick), inst.decimals),
                close, volume)

    # -- minutes -------------------------------------------------------------

    def minute_bars(self, index):
        """The one-minute bars of a trading day, oldest first (cached per day)."""
        bars = self._minutes.get(index)
        if bars is None:
            bars = self._make_minute_bars(index)
            self._minutes[index] = bars
            if len(self._minutes) > _MINUTE_CACHE_DAYS:
                self._minutes.popitem(last=False)
        else:
            self._minutes.move_to_end(index)
        return bars

    def _make_minute_bars(self, index):
        inst = self.instrument
        open_, high, low, close, _ = self.day_bar(index)
        sessions = SESSIONS[inst.market]
        count = sum(end - start for start, end in sessions)
        rng = random.Random(f"{self._seed}:{inst.code}:minute:{index}")
        gauss, uniform = rng.gauss, rng.random
        sigma = max(high - low, inst.tick) / (2.0 * math.sqrt(count))
        walk, total = [], 0.0
        for _ in range(count):
            total += gauss(0.0, sigma)
            walk.append(total)
        drift = walk[-1] - (close - open_)  # bridge: the last minute closes at the day's close
        tick, decimals, unit, multiplier = inst.tick, inst.decimals, inst.book_unit, inst.multiplier
        day_text = _day(index).isoformat()
        next_day_text = _day(index + 1).isoformat()
        bars, previous, k = [], open_, 0
        for start, end in sessions:
            for minute in range(start + 1, end + 1):
                if k == count - 1:
                    price = close
                else:
                    price = open_ + walk[k] - (k + 1) / count * drift
                    price = round(round(min(max(price, low), high) / tick) * tick, decimals)
                k += 1
                bar_high = min(high, round(max(previous, price) + tick * int(uniform() * 3), decimals))
                bar_low = max(low, round(min(previous, price) - tick * int(uniform() * 3), decimals))
                volume = unit * (1 + int(uniform() * 40))
                if minute == 24 * 60:
                    time_key = next_day_text + " 00:00:00"
                else:
                    time_key = f"{day_text} {minute // 60:02d}:{minute % 60:02d}:00"
                bars.append(Bar(time_key, previous, price, bar_high, bar_low, volume,
                                round(volume * (previous + price) / 2 * multiplier, 2), previous))
                previous = price
        return bars

    # -- windows ---------------------------------------------------------------

    def daily_bars(self, first_day, last_day):
        """Daily bars of the trading days from first_day to last_day, oldest first."""
        bars = []
        for index in range(max(_index(first_day), 0), min(_index(last_day), self._last_index) + 1):
            if self.is_trading_day(index):
                open_, high, low, close, volume = self.day_bar(index)
                bars.append(Bar(f"{_day(index).isoformat()} 00:00:00", open_, close, high, low,
                                volume, round(volume * (open_ + close) / 2 * self.instrument.multiplier, 2),
                                open_))
        return bars

    def minute_bars_between(self, first_key, last_key):
        """One-minute bars whose time_key lies in [first_key, last_key], oldest first."""
        first = max(_index(date.fromisoformat(first_key[:10])) - 1, 0)
        last = min(_index(date.fromisoformat(last_key[:10])), self._last_index)
        bars = []
        for index in range(first, last + 1):
            if self.is_trading_day(index):
                bars.extend(b for b in self.minute_bars(index) if first_key <= b.time_key <= last_key)
        return bars

    def minute_bars_until(self, key, count, max_days=40):
        """The last count one-minute bars stamped at or before key, oldest first."""
        found = []
        index = min(_index(date.fromisoformat(key[:10])), self._last_index)
        for index in range(index, max(index - max_days, -1), -1):
            if len(found) >= count:
                break
            if self.is_trading_day(index):
                day = [b for b in self.minute_bars(index) if b.time_key <= key]
                found[:0] = day
        return found[-count:] if count else []

    def daily_bars_before(self, day, count):
        """The last count daily bars of the trading days before day, oldest first."""
        last = min(_index(day) - 1, self._last_index)
        first = max(last - 2 * count - 10, 0)  # two calendar days per bar cover weekends
        bars = self.daily_bars(_day(first), _day(last)) if last >= 0 else []
        return bars[-count:] if count else []

    def price_at(self, key):
        """The close of the last one-minute bar at or before key (the reference price
        when there is none)."""
        bars = self.minute_bars_until(key, 1)
        return bars[-1].close if bars else self.instrument.price
