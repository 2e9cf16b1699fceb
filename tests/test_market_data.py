"""Quote and order-book pushes into the gateway's stores, and the lookups that read them."""
import datetime as dt
import sys
import types

import pytest

from builders import orderbook_push, quote_push
from futu.tables import QUOTE_COLUMNS, make_table
from tarnvek_trader.core.constants import Exchange
from tarnvek_trader.core.data import OrderBook
from tarnvek_trader.core.security import Security, Stock

TENCENT, APPLE = "HK.00700", "US.AAPL"

# Quote field -> the push column it is copied from, unchanged.
QUOTE_FIELDS = ["last_price", "open_price", "high_price", "low_price", "prev_close_price",
                "volume", "turnover", "turnover_rate", "amplitude", "suspension",
                "price_spread", "sec_status"]


@pytest.fixture
def push(broker):
    """Delivers a push on this thread, so the processing error (if any) is raised here."""
    def deliver(kind, content):
        return broker.push("quote", kind, content, sync=True)
    return deliver


@pytest.fixture
def by_code(gateway):
    return {s.code: s for s in gateway.securities}


def stored(gateway):
    """Everything in the two market-data stores."""
    return gateway.quote.items(), gateway.orderbook.items()


# -- get_security --------------------------------------------------------------------------

def test_get_security_finds_the_configured_object_by_exact_code(gateway):
    for security in gateway.securities:
        assert gateway.get_security(security.code) is security
    for code in ("hk.00700", "HK.00700 ", "HK.0070", "", "HK.HSI2506"):
        assert gateway.get_security(code) is None


def test_get_security_returns_the_first_of_equal_codes(make_gateway):
    first = Stock(TENCENT, "first", 100, Exchange.SEHK)
    second = Stock(TENCENT, "second", 100, Exchange.SEHK)
    gateway = make_gateway(securities=[Stock(APPLE), first, second])
    assert gateway.get_security(TENCENT) is first


@pytest.mark.parametrize("code", [None, 700, b"HK.00700", Security(TENCENT)])
def test_get_security_rejects_a_code_that_is_not_text(gateway, code):
    with pytest.raises(TypeError, match="code"):
        gateway.get_security(code)


@pytest.mark.parametrize("container", [list, tuple, iter])
def test_get_security_scans_any_iterable_of_securities(gateway, container):
    securities = list(gateway.securities)
    gateway.securities = container(securities)
    assert gateway.get_security(securities[-1].code) is securities[-1]


def test_get_security_survives_a_list_changed_while_scanned(gateway):
    class Shrinking:
        """A security whose code clears the list being scanned."""
        @property
        def code(self):
            gateway.securities.clear()
            return "XX"

    gateway.securities = [Shrinking(), *gateway.securities]
    assert gateway.get_security(TENCENT) is None


def test_get_security_binds_its_argument_like_a_python_method(bl, gateway):
    security = gateway.securities[0]
    assert gateway.get_security(code=security.code) is security
    assert bl.FutuGateway.get_security(gateway, security.code) is security
    for call in (lambda: gateway.get_security(), lambda: gateway.get_security("a", "b"),
                 lambda: gateway.get_security(security.code, code=security.code),
                 lambda: gateway.get_security(name=security.code)):
        with pytest.raises(TypeError):
            call()


def test_pushes_resolve_through_the_gateways_own_get_security(bl, securities, push):
    # A subclass may widen the lookup; the push paths must use it.
    class AliasGateway(bl.FutuGateway):
        def get_security(self, code):
            return super().get_security({"HK.700": TENCENT}.get(code, code))

    gateway = AliasGateway(securities, "alias")
    try:
        push("quote", quote_push(code="HK.700"))
        push("orderbook", orderbook_push(code="HK.700"))
        assert gateway.get_quote(securities[0]).security is securities[0]
        assert gateway.get_orderbook(securities[0]).security is securities[0]
    finally:
        gateway.close()


# -- quotes ----------------------------------------------------------------------------------

def test_quote_copies_every_field_unchanged(gateway, push, by_code):
    content = quote_push()
    push("quote", content)
    quote = gateway.get_quote(by_code[TENCENT])
    assert quote.security is by_code[TENCENT]
    assert quote.exchange is Exchange.SEHK
    assert quote.datetime == dt.datetime(2024, 5, 2, 10, 30)
    for field in QUOTE_FIELDS:
        expected = content[field][0]
        assert getattr(quote, field) == expected, field
        assert type(getattr(quote, field)) is type(expected), field


@pytest.mark.parametrize("date, time, expected", [
    ("2024-01-02", "09:30:00", dt.datetime(2024, 1, 2, 9, 30)),
    ("2024-01-02", "09:30:00.250", dt.datetime(2024, 1, 2, 9, 30, 0, 250000)),
])
def test_quote_time_is_date_space_time(gateway, push, by_code, date, time, expected):
    push("quote", quote_push(data_date=date, data_time=time))
    assert gateway.get_quote(by_code[TENCENT]).datetime == expected


def test_quote_without_update_time_takes_the_local_clock(gateway, push, by_code, frozen_clock):
    push("quote", quote_push(data_date="", data_time=""))
    assert gateway.get_quote(by_code[TENCENT]).datetime == frozen_clock.moment


@pytest.mark.parametrize("rows, expected", [
    # three rows of one security: the first is stored
    ([{"last_price": 1.0}, {"last_price": 2.0}, {"last_price": 3.0}], {TENCENT: 1.0}),
    # a push bundling several securities stores each one's first row; unknown codes leave no trace
    ([{"last_price": 1.0}, {"code": APPLE, "last_price": 2.0}, {"code": "US.MSFT"},
      {"last_price": 4.0}], {TENCENT: 1.0, APPLE: 2.0}),
    ([{"code": "US.MSFT"}, {"code": APPLE, "last_price": 2.0}], {APPLE: 2.0}),
])
def test_bundled_quote_push_stores_first_row_per_security(gateway, push, by_code, rows, expected):
    push("quote", quote_push(*rows))
    got = {s.code: q.last_price for s, q in gateway.quote.items()}
    assert got == expected
    for code in expected:
        assert gateway.get_quote(by_code[code]).security is by_code[code]


def test_newer_quote_push_replaces_the_older(gateway, push, by_code):
    push("quote", quote_push(last_price=380.0))
    push("quote", quote_push(last_price=381.0, data_time="10:30:01"))
    quote = gateway.get_quote(by_code[TENCENT])
    assert (quote.last_price, quote.datetime) == (381.0, dt.datetime(2024, 5, 2, 10, 30, 1))


def test_unconfigured_codes_leave_no_trace(gateway, push, capsys):
    push("quote", quote_push(code="US.MSFT"))
    push("orderbook", orderbook_push(code="US.MSFT"))
    assert stored(gateway) == ([], [])
    assert capsys.readouterr().out == ""


def test_successful_pushes_print_nothing(gateway, push, capsys):
    push("quote", quote_push())
    push("orderbook", orderbook_push())
    assert capsys.readouterr().out == ""
    assert [len(part) for part in stored(gateway)] == [1, 1]


@pytest.mark.parametrize("content, error", [
    (quote_push().drop(columns=["sec_status"]), KeyError),
    (quote_push().drop(columns=["code"]), KeyError),
    (make_table(QUOTE_COLUMNS, []), IndexError),                     # empty table
    # the second row fails: the first row's valid quote is not stored either
    (quote_push({}, {"code": APPLE, "data_date": "not a date"}), ValueError),
    # half a quote time is no time: the framework cannot parse it, and no clock stands in
    (quote_push(data_time=""), ValueError),
    (quote_push(data_date=""), ValueError),
    # text where a number belongs
    (quote_push(last_price="380.2"), TypeError),
    (quote_push(volume=b"1"), TypeError),
    (quote_push({}, {"code": APPLE, "turnover": "N/A"}), TypeError),
])
def test_malformed_quote_push_raises_and_stores_nothing(gateway, push, content, error):
    with pytest.raises(error):
        push("quote", content)
    assert stored(gateway) == ([], [])


def test_get_quote_and_orderbook_of_a_security_without_pushes(gateway, by_code):
    assert gateway.get_quote(by_code[TENCENT]) is None
    assert gateway.get_orderbook(by_code[TENCENT]) is None


# -- order books -------------------------------------------------------------------------------

def levels(n, start):
    """n distinct levels: (price, volume, count)."""
    return [(start + i, 100 * (i + 1), i + 1) for i in range(n)]


def level_fields(book, side, n):
    return [(getattr(book, f"{side}_price_{i}"), getattr(book, f"{side}_volume_{i}"),
             getattr(book, f"{side}_num_{i}")) for i in range(1, n + 1)]


@pytest.mark.parametrize("n_bids, n_asks", [(3, 5), (0, 2), (10, 10), (25, 21)])
def test_orderbook_writes_every_pushed_level(gateway, push, by_code, n_bids, n_asks):
    bids, asks = levels(n_bids, 380.0), levels(n_asks, 390.0)
    push("orderbook", orderbook_push(bids=bids, asks=asks))
    book = gateway.get_orderbook(by_code[TENCENT])
    assert (book.security, book.exchange) == (by_code[TENCENT], Exchange.SEHK)
    assert level_fields(book, "bid", n_bids) == [(float(p), v, c) for p, v, c in bids]
    assert level_fields(book, "ask", n_asks) == [(float(p), v, c) for p, v, c in asks]
    # the level after the last pushed one keeps the record's initial value
    assert getattr(book, f"bid_price_{n_bids + 1}", None) is None
    assert getattr(book, f"ask_num_{n_asks + 1}", None) is None


def test_orderbook_levels_may_be_any_sequence_with_extra_items(gateway, push, by_code):
    content = orderbook_push()
    content["Bid"] = [[380.0, 1200, 4]]
    content["Ask"] = [(380.2, 800, 3, {"order-1": 800}, "extra")]
    push("orderbook", content)
    book = gateway.get_orderbook(by_code[TENCENT])
    assert level_fields(book, "bid", 1) == [(380.0, 1200, 4)]
    assert level_fields(book, "ask", 1) == [(380.2, 800, 3)]


T1, T2 = "2024-05-02 10:30:00.147", "2024-05-02 10:30:01.002"


@pytest.mark.parametrize("bid_time, ask_time, expected", [
    (T1, T2, T2),      # ask later
    (T2, T1, T2),      # bid later
    (T1, T1, T1),      # equal
    ("", T1, T1),      # an unknown side is left out
    (T2, "", T2),
    ("", "", None),    # neither known: the local clock
])
def test_orderbook_time_is_the_later_known_receive_time(gateway, push, by_code, frozen_clock,
                                                        bid_time, ask_time, expected):
    push("orderbook", orderbook_push(bid_time=bid_time, ask_time=ask_time))
    book = gateway.get_orderbook(by_code[TENCENT])
    want = frozen_clock.moment if expected is None else dt.datetime.strptime(expected, "%Y-%m-%d %H:%M:%S.%f")
    assert book.datetime == want


def test_orderbook_accepts_any_mapping(gateway, by_code):
    gateway.process_orderbook(types.MappingProxyType(orderbook_push()))
    assert gateway.get_orderbook(by_code[TENCENT]).bid_price_1 == 380.0


@pytest.mark.parametrize("content", [None, "HK.00700", list(orderbook_push().items()),
                                     quote_push()])
def test_orderbook_rejects_content_that_is_not_a_mapping(gateway, content):
    with pytest.raises(TypeError, match="content"):
        gateway.process_orderbook(content)


def short_bid_level():
    content = orderbook_push(bids=levels(2, 380.0))
    content["Bid"][1] = (379.0, 50)
    return content


def short_ask_level():
    content = orderbook_push(asks=levels(3, 390.0))
    content["Ask"][2] = (392.0,)
    return content


def without(key):
    content = orderbook_push()
    del content[key]
    return content


@pytest.mark.parametrize("make_content, error", [
    (short_bid_level, IndexError),
    (short_ask_level, IndexError),     # fails after the bid side was filled
    (lambda: without("Ask"), KeyError),
    (lambda: without("svr_recv_time_bid"), KeyError),
    (lambda: without("code"), KeyError),
])
def test_malformed_orderbook_push_raises_and_keeps_the_previous_record(gateway, push, by_code,
                                                                       make_content, error):
    push("orderbook", orderbook_push(bids=[(1.0, 1, 1)]))
    previous = gateway.get_orderbook(by_code[TENCENT])
    with pytest.raises(error):
        push("orderbook", make_content())
    assert gateway.get_orderbook(by_code[TENCENT]) is previous
    assert previous.bid_price_2 is None


def test_orderbook_record_is_the_frameworks_at_any_depth(gateway, push, by_code):
    # Deeper than the level names the module interns at load: those past them are made per push.
    bids, asks = levels(40, 380.0), levels(23, 390.0)
    push("orderbook", orderbook_push(bids=bids, asks=asks))
    book = gateway.get_orderbook(by_code[TENCENT])
    assert type(book) is OrderBook
    assert level_fields(book, "bid", 40)[20:] == [(float(p), v, c) for p, v, c in bids[20:]]
    assert level_fields(book, "ask", 23)[-1] == (float(asks[-1][0]), asks[-1][1], asks[-1][2])
    assert not hasattr(book, "bid_price_41")


# -- references --------------------------------------------------------------------------------

def test_repeated_pushes_hold_no_extra_references(gateway, push):
    book = orderbook_push(bids=levels(25, 380.0), asks=levels(3, 390.0))
    # An object cell: the same str at every read, made here so that no other code shares it (the
    # second row's: the first row holds the default status, which other tables share).
    table = quote_push({}, {"code": APPLE, "sec_status": "".join(["NORMAL", "-", "unshared"])})
    status = table["sec_status"][1]
    price = book["Bid"][24][0]
    push("quote", table)
    push("orderbook", book)
    before = [sys.getrefcount(x) for x in (book, table, status, price)]
    for _ in range(200):
        push("quote", table)
        push("orderbook", book)
    assert [sys.getrefcount(x) for x in (book, table, status, price)] == before


@pytest.mark.parametrize("side, level, message", [
    ("Bid", ("380.0", 100, 1, {}), "bid price"),
    ("Ask", (380.2, b"800", 3, {}), "ask volume"),
    ("Ask", (380.2, 800, [3], {}), "ask order count"),
    ("Bid", (None, 100, 1, {}), "bid price"),
])
def test_order_book_levels_must_hold_numbers(gateway, push, side, level, message):
    content = orderbook_push()
    content[side] = [level]
    with pytest.raises(TypeError, match=f"^{message} must be a number, not "):
        push("orderbook", content)
    assert stored(gateway) == ([], [])


@pytest.mark.parametrize("index", [[1, 0], [7, 3]])
def test_a_resorted_quote_push_is_read_from_its_first_row(gateway, push, by_code, index):
    content = quote_push({"last_price": 1.0, "data_time": "10:30:01"},
                         {"last_price": 2.0, "data_time": "10:30:02"})
    content.index = index
    push("quote", content)
    quote = gateway.get_quote(by_code[TENCENT])
    assert (quote.last_price, quote.datetime) == (1.0, dt.datetime(2024, 5, 2, 10, 30, 1))
