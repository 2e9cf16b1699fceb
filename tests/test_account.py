"""Account balance and positions as the broker reports them."""
import datetime as datetime_module
import itertools

import numpy as np
import pandas as pd
import pytest

import futu
from builders import accinfo_table, position_table
from futu import testing
from conftest import default_securities
from futu.tables import ACCINFO_COLUMNS, make_table
from tarnvek_trader.core.constants import Direction, Exchange, TradeMode
from tarnvek_trader.core.position import PositionData
from tarnvek_trader.core.security import Commodity, Futures, Security, Stock

TENCENT, APPLE, HSI_MAIN, BTC = default_securities()


def scan_securities(self, code):
    return next((s for s in self.securities if s.code == code), None)


@pytest.fixture
def make_account(broker, bl, capsys):
    """make_account(cls_name, securities) -> a gateway in its live mode; closed at teardown."""
    made = []

    def make(cls_name="FutuGateway", securities=None):
        cls = getattr(bl, cls_name)
        if not hasattr(cls, "get_security"):  # until get_security lands
            cls = type(cls_name, (cls,), {"get_security": scan_securities})
        gateway = cls(default_securities() if securities is None else securities, "test")
        gateway.trade_mode = TradeMode.LIVETRADE
        made.append(gateway)
        capsys.readouterr()
        return gateway

    yield make
    for gateway in made:
        gateway.close()


@pytest.fixture
def ticking_clock(frozen_clock):
    """datetime.now() gives 09:00, 09:01, ... on successive calls."""
    frozen_clock.ticks = (datetime_module.datetime(2024, 5, 2, 9, minute)
                          for minute in itertools.count())


def positions_answer(*rows):
    return futu.RET_OK, position_table(rows)


# -- balance ---------------------------------------------------------------------------------

def test_balance_is_filled_from_the_account_row(make_account, broker):
    gateway = make_account()
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table(
        power=50.0, cash=70.0, available_funds=40.0, maintenance_margin=9.0, unrealized_pl=-3.5,
        max_power_short=30.0, net_cash_power=45.0, realized_pl=99.0)))
    balance = gateway.get_broker_balance()
    assert (balance.cash, balance.available_cash, balance.maintenance_margin,
            balance.unrealized_pnl, balance.max_power_short, balance.net_cash_power) == \
        (50.0, 40.0, 9.0, -3.5, 30.0, 45.0)
    assert balance.realized_pnl == 0.0  # not read from the broker
    (call,) = broker.calls_to("accinfo_query")
    assert call.args == () and call.kwargs == {"trd_env": futu.TrdEnv.REAL,
                                               "acc_id": testing.REAL_UNIVERSAL}


@pytest.mark.parametrize("value, kept", [
    ("N/A", -1),
    (np.int64(7), -1),
    (None, -1),
    (1.5, 1.5),
])
def test_power_fields_that_are_not_floats_become_minus_one(make_account, broker, value, kept):
    gateway = make_account()
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table(max_power_short=value,
                                                              net_cash_power=value)))
    balance = gateway.get_broker_balance()
    assert balance.max_power_short == kept and balance.net_cash_power == kept
    # N/A in the fields that are copied as given stays N/A.
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table(available_funds="N/A",
                                                              net_cash_power=1.5)))
    balance = gateway.get_broker_balance()
    assert balance.available_cash == "N/A" and balance.net_cash_power == 1.5


def test_balance_query_refused_writes_one_line_and_gives_none(make_account, broker, capsys):
    gateway = make_account()
    broker.queue("accinfo_query", (futu.RET_ERROR, "account locked"))
    assert gateway.get_broker_balance() is None
    assert capsys.readouterr().out == "[get_broker_balanc] failed: account locked\n"


def test_empty_account_table_is_a_lookup_error(make_account, broker):
    gateway = make_account()
    broker.queue("accinfo_query", (futu.RET_OK, make_table(ACCINFO_COLUMNS, [])))
    with pytest.raises(IndexError):
        gateway.get_broker_balance()


# -- positions -------------------------------------------------------------------------------

@pytest.mark.usefixtures("ticking_clock")
def test_every_row_becomes_a_position_in_table_order(make_account, broker):
    gateway = make_account(securities=[TENCENT, APPLE])
    broker.queue("position_list_query", positions_answer(
        {"code": "HK.00700", "qty": 200, "cost_price": 350.0, "position_side": "LONG"},
        {"code": "US.AAPL", "qty": 0, "cost_price": "N/A", "position_side": "SHORT"}))
    positions = gateway.get_all_broker_positions()
    assert positions == [
        PositionData(TENCENT, Direction.LONG, 350.0, 200.0, datetime_module.datetime(2024, 5, 2, 9, 0)),
        PositionData(APPLE, Direction.SHORT, "N/A", 0.0, datetime_module.datetime(2024, 5, 2, 9, 1)),
    ]
    assert positions[0].security is TENCENT  # the configured record itself
    (call,) = broker.calls_to("position_list_query")
    assert call.args == () and call.kwargs == {"trd_env": futu.TrdEnv.REAL,
                                               "acc_id": testing.REAL_UNIVERSAL}


HK_ABC_MAIN = Futures("HK.ABCmain", "ABC main", 1, Exchange.HKFE, expiry_date="20240627")
HK_ABC2_MAIN = Futures("HK.ABC2main", "ABC2 main", 1, Exchange.HKFE)
HK_ABCDE_MAIN = Futures("HK.ABCDEmain", "ABCDE main", 1, Exchange.HKFE)
HK_ABCDEF_MAIN = Futures("HK.ABCDEFmain", "ABCDEF main", 1, Exchange.HKFE)


@pytest.mark.parametrize("code, configured, expected", [
    ("HK.HSI2506", [HSI_MAIN], HSI_MAIN),
    ("HK.ABC2406", [HK_ABC_MAIN], HK_ABC_MAIN),
    ("HK.ABC2406", [], Security("HK.ABC2406", "ROW NAME")),  # the broker's code, not HK.ABCmain
    ("HK.ABC24061", [HK_ABC2_MAIN], HK_ABC2_MAIN),          # matches at the start only
    ("HK.ABCDE2406", [HK_ABCDE_MAIN], HK_ABCDE_MAIN),       # five letters: the longest product
    ("HK.ABCDEF2406", [HK_ABCDEF_MAIN], Security("HK.ABCDEF2406", "ROW NAME")),  # six: no rewrite
    ("HK.AB2406", [Security("HK.AB2406", "two letters")], Security("HK.AB2406", "two letters")),
    ("HK.00700", [TENCENT], TENCENT),
    ("CC.BTCUSD", [TENCENT, BTC], BTC),  # no securities account trades BTC: Tencent's is asked
    ("US.TSLA", [TENCENT], Security("US.TSLA", "ROW NAME")),
])
def test_position_security_is_the_configured_one_or_a_new_record(make_account, broker, code,
                                                                 configured, expected):
    gateway = make_account(securities=configured)
    broker.queue("position_list_query", positions_answer({"code": code, "stock_name": "ROW NAME"}))
    (position,) = gateway.get_all_broker_positions()
    assert position.security == expected and type(position.security) is type(expected)


def test_position_securities_follow_get_security_and_the_list_of_the_moment(make_account, broker):
    """Each row's security is what get_security gives for it: from the list as it is at the
    call, and from an override on the instance when there is one."""
    gateway = make_account(securities=[TENCENT])
    rows = ({"code": "HK.00700"}, {"code": "US.AAPL", "stock_name": "Apple row"})

    def securities():
        broker.queue("position_list_query", positions_answer(*rows))
        return [position.security for position in gateway.get_all_broker_positions()]
    assert securities() == [TENCENT, Security("US.AAPL", "Apple row")]
    gateway.securities = [TENCENT, APPLE]
    tencent, apple = securities()
    assert tencent is TENCENT and apple is APPLE
    gateway.get_security = lambda code: APPLE
    assert securities() == [APPLE, APPLE]


@pytest.mark.parametrize("side, direction", [
    ("LONG", Direction.LONG), ("SHORT", Direction.SHORT), ("long", Direction.SHORT),
    ("N/A", Direction.SHORT),
])
def test_only_the_exact_text_long_is_a_long_position(make_account, broker, side, direction):
    gateway = make_account()
    broker.queue("position_list_query", positions_answer({"position_side": side}))
    assert gateway.get_all_broker_positions()[0].direction is direction


def test_crypto_positions_keep_codes_and_get_crypto_commodities(make_account, broker):
    gateway = make_account("FutuCryptoGateway", securities=[BTC, HSI_MAIN])
    broker.queue("position_list_query", positions_answer(
        {"code": "CC.BTCUSD", "qty": 0.25}, {"code": "HK.HSI2506", "stock_name": "HSI Jun"},
        {"code": "CC.ETHUSD", "stock_name": "ETH/USD"}))
    btc, hsi, eth = gateway.get_all_broker_positions()
    assert btc.security is BTC and btc.quantity == 0.25
    assert hsi.security == Commodity("HK.HSI2506", "HSI Jun", 1, Exchange.CRYPTO)
    assert eth.security == Commodity("CC.ETHUSD", "ETH/USD", 1, Exchange.CRYPTO)
    assert type(eth.security) is Commodity


@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuCryptoGateway"])
def test_position_query_refused_writes_one_line_and_gives_none(make_account, broker, capsys,
                                                              cls_name):
    gateway = make_account(cls_name)
    broker.queue("position_list_query", (futu.RET_ERROR, "too many requests"))
    assert gateway.get_all_broker_positions() is None
    assert capsys.readouterr().out == "[get_all_broker_positions] failed: too many requests\n"


def test_flat_account_gives_an_empty_list(make_account, broker):
    gateway = make_account()
    broker.queue("position_list_query", (futu.RET_OK, position_table(rows=[])))
    assert gateway.get_all_broker_positions() == []


# -- one position ------------------------------------------------------------------------------

def test_position_is_picked_by_security_and_direction_from_a_fresh_query(make_account, broker):
    gateway = make_account()
    both = positions_answer({"position_side": "LONG", "qty": 100},
                            {"position_side": "SHORT", "qty": 300})
    broker.queue("position_list_query", both, both,
                 positions_answer({"position_side": "LONG"}))
    assert gateway.get_broker_position(TENCENT, Direction.SHORT).quantity == 300
    assert gateway.get_broker_position(TENCENT, Direction.LONG).quantity == 100
    assert gateway.get_broker_position(TENCENT, Direction.SHORT) is None
    assert len(broker.calls_to("position_list_query")) == 3


def test_position_of_a_failed_query_is_none(make_account, broker, capsys):
    gateway = make_account()
    broker.queue("position_list_query", (futu.RET_ERROR, "daemon busy"))
    assert gateway.get_broker_position(TENCENT, Direction.LONG) is None
    assert capsys.readouterr().out == "[get_all_broker_positions] failed: daemon busy\n"


def test_crypto_position_lookup_uses_the_crypto_positions(make_account, broker):
    gateway = make_account("FutuCryptoGateway", securities=[])
    broker.queue("position_list_query", positions_answer(
        {"code": "CC.ETHUSD", "stock_name": "ETH/USD", "qty": 2.0}))
    wanted = Commodity("CC.ETHUSD", "ETH/USD", 1, Exchange.CRYPTO)
    assert gateway.get_broker_position(wanted, Direction.LONG).quantity == 2.0


def test_positions_rows_are_not_rescaled_by_lot_size(make_account, broker):
    gateway = make_account(securities=[Stock("HK.00700", "Tencent", lot_size=100)])
    broker.queue("position_list_query", positions_answer({"qty": 300}))
    assert gateway.get_all_broker_positions()[0].quantity == 300


# -- figures that are not numbers --------------------------------------------------------------

@pytest.mark.parametrize("value", ["12.5", b"12.5", [12.5], None],
                         ids=["str", "bytes", "list", "None"])
@pytest.mark.parametrize("column", ["power", "available_funds", "maintenance_margin",
                                    "unrealized_pl"])
def test_balance_figures_are_numbers_or_not_available(make_account, broker, column, value):
    gateway = make_account()
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table(**{column: value})))
    with pytest.raises(TypeError, match=f"^column '{column}' must be a number or \"N/A\", not "):
        gateway.get_broker_balance()


@pytest.mark.parametrize("value", ["100", b"100", [100], (100,)],
                         ids=["str", "bytes", "list", "tuple"])
@pytest.mark.parametrize("column", ["cost_price", "qty"])
@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuCryptoGateway"])
def test_position_figures_are_numbers_or_not_available(make_account, broker, cls_name, column,
                                                      value):
    gateway = make_account(cls_name)
    broker.queue("position_list_query", positions_answer({}, {column: value}))
    with pytest.raises(TypeError, match=f"^column '{column}' must be a number or \"N/A\", not "):
        gateway.get_all_broker_positions()
    broker.queue("position_list_query", positions_answer({column: "N/A"}))
    (position,) = gateway.get_all_broker_positions()
    assert getattr(position, {"cost_price": "holding_price", "qty": "quantity"}[column]) == "N/A"


def test_a_resorted_account_table_is_read_from_its_first_row(make_account, broker):
    gateway = make_account()
    table = pd.concat([accinfo_table(power=50.0), accinfo_table(power=60.0)])
    table.index = [1, 0]
    broker.queue("accinfo_query", (futu.RET_OK, table))
    assert gateway.get_broker_balance().cash == 50.0
