"""Quote-context calls of the simulated broker: subscriptions, the recent bars,
capital distribution and history pages under the broker's frequency limit."""
import random
import zlib
from datetime import date, timedelta

import pandas as pd

from futu.constants import RET_ERROR, RET_OK, AuType, KL_FIELD, KLType, SubType
from futu.sim.instruments import STOCK
from futu.tables import (
    CAPITAL_DISTRIBUTION_COLUMNS, CUR_KLINE_COLUMNS, HISTORY_KLINE_COLUMNS, make_table,
)

SUBTYPES = frozenset(v for k, v in vars(SubType).items() if k.isupper() and v != SubType.NONE)
BAR_TYPES = frozenset(v for k, v in vars(KLType).items() if k.isupper() and v != KLType.NONE)
SERVED_BAR_TYPES = (KLType.K_1M, KLType.K_DAY)
AUTYPES = frozenset({AuType.QFQ, AuType.HFQ, AuType.NONE})
MAX_CUR_KLINE = 1000
_FIELD_COLUMNS = {
    KL_FIELD.DATE_TIME: "time_key", KL_FIELD.OPEN: "open", KL_FIELD.CLOSE: "close",
    KL_FIELD.HIGH: "high", KL_FIELD.LOW: "low", KL_FIELD.PE_RATIO: "pe_ratio",
    KL_FIELD.TURNOVER_RATE: "turnover_rate", KL_FIELD.TRADE_VOL: "volume",
    KL_FIELD.TRADE_VAL: "turnover", KL_FIELD.CHANGE_RATE: "change_rate",
    KL_FIELD.LAST_CLOSE: "last_close",
}
_HISTORY_WINDOWS_KEPT = 16


def _as_list(value):
    """A code or type list as the client takes it: one str, or a list/tuple of str."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
        return list(dict.fromkeys(value))
    return None


def _bar_columns(code, name, bars, pe_ratio):
    """Column lists of bar rows, every column of both bar tables."""
    closes = [b.close for b in bars]
    last_closes = [b.last_close for b in bars]
    return {
        "code": [code] * len(bars), "name": [name] * len(bars),
        "time_key": [b.time_key for b in bars], "open": [b.open for b in bars],
        "close": closes, "high": [b.high for b in bars], "low": [b.low for b in bars],
        "pe_ratio": [pe_ratio] * len(bars), "turnover_rate": [0.0] * len(bars),
        "volume": [int(b.volume) for b in bars], "turnover": [float(b.turnover) for b in bars],
        "change_rate": [round((c - p) / p * 100, 4) if p else 0.0
                        for c, p in zip(closes, last_closes)],
        "last_close": last_closes,
    }


def _bar_table(columns, data):
    return pd.DataFrame({c: data[c] for c in columns}, columns=list(columns))


def _parse_day(text, name):
    if text is None:
        return None, None
    try:
        if isinstance(text, str) and len(text) == 10:
            return date.fromisoformat(text), None
    except ValueError:
        pass
    return None, f"ERROR. {name} is wrong: expected a date as yyyy-MM-dd, got {text!r}"


def _page_key(offset, window):
    return f"{offset}:{zlib.crc32(repr(window).encode()):08x}".encode()


def _page_offset(key, window):
    """The row offset a page key of this window points to, or None."""
    if not isinstance(key, bytes):
        return None
    offset, _, _ = key.decode("ascii", "replace").partition(":")
    if not offset.isdigit() or _page_key(int(offset), window) != key:
        return None
    return int(offset)


class QuoteCalls:
    """Mixed into SimBroker; every method takes the broker lock itself."""

    def _call_subscribe(self, ctx, a):
        codes, subtypes = _as_list(a["code_list"]), _as_list(a["subtype_list"])
        if not codes:
            return RET_ERROR, "ERROR. code_list must be a code or a non-empty list of codes"
        if not subtypes:
            return RET_ERROR, "ERROR. subtype_list must be a SubType or a non-empty list of them"
        unknown_types = [t for t in subtypes if t not in SUBTYPES]
        if unknown_types:
            return RET_ERROR, f"ERROR. subtype_list holds unknown types {unknown_types}"
        push = bool(a["subscribe_push"])
        with self._lock:
            for code in codes:
                inst = self._instrument(code)
                if inst is None:
                    return RET_ERROR, f"unknown stock {code}"
                self._market(inst)
            subscribed = self._subscriptions.setdefault(ctx, {})
            for code in codes:
                for subtype in subtypes:
                    new = (code, subtype) not in subscribed
                    subscribed[(code, subtype)] = push
                    if new and push and a["is_first_push"]:
                        self._push_subscribed(ctx, code, subtype)
        if push:
            self._ensure_ticker()
        return RET_OK, None

    def _call_unsubscribe(self, ctx, a):
        with self._lock:
            subscribed = self._subscriptions.get(ctx, {})
            if a["unsubscribe_all"]:
                subscribed.clear()
                return RET_OK, None
            codes, subtypes = _as_list(a["code_list"]), _as_list(a["subtype_list"])
            if codes is None or subtypes is None:
                return RET_ERROR, "ERROR. code_list and subtype_list must be codes and SubTypes"
            for code in codes:
                for subtype in subtypes:
                    subscribed.pop((code, subtype), None)
        return RET_OK, None

    def _subscribed(self, ctx, inst, subtype):
        return any(t == subtype and self._instrument(c).code == inst.code
                   for c, t in self._subscriptions.get(ctx, {}))

    # -- recent data -----------------------------------------------------------------

    def _call_get_cur_kline(self, ctx, a):
        code, num, ktype, autype = a["code"], a["num"], a["ktype"], a["autype"]
        if isinstance(num, bool) or not isinstance(num, int) or not 1 <= num <= MAX_CUR_KLINE:
            return RET_ERROR, f"ERROR. num must be an int from 1 to {MAX_CUR_KLINE}, got {num!r}"
        if ktype not in BAR_TYPES:
            return RET_ERROR, f"ERROR. ktype is wrong: {ktype!r}"
        if autype not in AUTYPES:
            return RET_ERROR, f"ERROR. autype is wrong: {autype!r}"
        with self._lock:
            inst = self._instrument(code)
            if inst is None:
                return RET_ERROR, f"unknown stock {code}"
            if not self._subscribed(ctx, inst, ktype):
                return RET_ERROR, f"{code} is not subscribed to {ktype}: subscribe to it first"
            if ktype not in SERVED_BAR_TYPES:
                return RET_ERROR, f"{ktype} bars are not simulated (only K_1M and K_DAY)"
            bars = self._recent_bars(inst, ktype, num)
        data = _bar_columns(code, inst.name, bars, float(inst.pe_ratio))
        return RET_OK, _bar_table(CUR_KLINE_COLUMNS, data)

    def _recent_bars(self, inst, ktype, num):
        """History up to the simulated start, then the bars of the live ticks."""
        market, history = self._market(inst), self._history(inst)
        if ktype == KLType.K_1M:
            live = market.minutes.bars()
            missing = num - len(live)
            past = history.minute_bars_until(self._start.strftime("%Y-%m-%d %H:%M:%S"), missing) \
                if missing > 0 else []
        else:
            live = market.days.bars()
            missing = num - len(live)
            past = history.daily_bars_before(self._start.date(), missing) if missing > 0 else []
        return (past + live)[-num:]

    def _call_get_capital_distribution(self, ctx, a):
        code = a["stock_code"]
        with self._lock:
            inst = self._instrument(code)
            if inst is None:
                return RET_ERROR, f"unknown stock {code}"
            if inst.kind != STOCK:
                return RET_ERROR, "empty data"
            market = self._market(inst)
            now = self._now
            rng = random.Random(f"{self.seed}:{inst.code}:capital:{now:%Y%m%d%H%M}")
            base = max(market.turnover, market.price * inst.book_unit * 1000)
        row = {c: round(base * (0.02 + 0.2 * rng.random()), 2)
               for c in CAPITAL_DISTRIBUTION_COLUMNS if c != "update_time"}
        row["update_time"] = now.strftime("%Y-%m-%d %H:%M:%S")
        return RET_OK, make_table(CAPITAL_DISTRIBUTION_COLUMNS, [row])

    # -- history ------------------------------------------------------------------------

    def _call_request_history_kline(self, ctx, a):
        code, ktype, autype, fields = a["code"], a["ktype"], a["autype"], a["fields"]
        max_count, key = a["max_count"], a["page_req_key"]
        start, error = _parse_day(a["start"], "start")
        if error is None:
            end, error = _parse_day(a["end"], "end")
        if error is not None:
            return RET_ERROR, error, None
        if ktype not in BAR_TYPES:
            return RET_ERROR, f"ERROR. ktype is wrong: {ktype!r}", None
        if autype is not None and autype not in AUTYPES:
            return RET_ERROR, f"ERROR. autype is wrong: {autype!r}", None
        if max_count is not None and (isinstance(max_count, bool) or not isinstance(max_count, int)
                                      or max_count < 1):
            return RET_ERROR, f"ERROR. max_count must be a positive int, got {max_count!r}", None
        if isinstance(fields, str):
            fields = [fields]
        if not isinstance(fields, (list, tuple)) or not fields or \
                any(f != KL_FIELD.ALL and f not in _FIELD_COLUMNS for f in fields):
            return RET_ERROR, f"ERROR. fields is wrong: {fields!r}", None
        with self._lock:
            inst = self._instrument(code)
            if inst is None:
                return RET_ERROR, f"unknown stock {code}", None
            if ktype not in SERVED_BAR_TYPES:
                return RET_ERROR, f"{ktype} bars are not simulated (only K_1M and K_DAY)", None
            end = end or self._now.date()
            start = start or end - timedelta(days=365)
            if start > end:
                return RET_ERROR, "ERROR. start is later than end", None
            window = (inst.code, ktype, start.isoformat(), end.isoformat())
            if key is None:
                refusal = self._count_history_request()
                if refusal is not None:
                    return RET_ERROR, refusal, None
                offset = 0
            else:
                offset = _page_offset(key, window)
                if offset is None:
                    return RET_ERROR, "ERROR. page_req_key is wrong", None
            bars = self._window_bars(inst, window)
        stop = len(bars) if max_count is None else min(len(bars), offset + max_count)
        columns = HISTORY_KLINE_COLUMNS
        if KL_FIELD.ALL not in fields:
            chosen = {_FIELD_COLUMNS[f] for f in fields}
            columns = [c for c in HISTORY_KLINE_COLUMNS if c in ("code", "name") or c in chosen]
        data = _bar_columns(code, inst.name, bars[offset:stop], float(inst.pe_ratio))
        next_key = _page_key(stop, window) if stop < len(bars) else None
        return RET_OK, _bar_table(columns, data), next_key

    def _count_history_request(self):
        """Count a first-page request; the refusal message when over the limit."""
        if self._history_limit is None:
            return None
        limit, period = self._history_limit
        now, made = self._clock(), self._history_requests
        while made and now - made[0] > period:
            made.popleft()
        if len(made) >= limit:
            return (f"history kline request frequency limit reached: at most {limit} requests "
                    f"in {period:g} seconds, please try again later")
        made.append(now)
        return None

    def _window_bars(self, inst, window):
        bars = self._history_cache.get(window)
        if bars is None:
            _, ktype, first, last = window
            history = self._history(inst)
            if ktype == KLType.K_DAY:
                bars = history.daily_bars(date.fromisoformat(first), date.fromisoformat(last))
            else:
                bars = history.minute_bars_between(first + " 00:00:00", last + " 23:59:59")
            self._history_cache[window] = bars
            if len(self._history_cache) > _HISTORY_WINDOWS_KEPT:
                self._history_cache.popitem(last=False)
        else:
            self._history_cache.move_to_end(window)
        return bars
