"""Loading brokerlink: bound names, configuration entries, the three classes and their constants."""
import json
import textwrap

import pytest

from tarnvek_trader.gateways import BaseGateway
from tarnvek_trader.gateways.base_gateway import BaseFees
from tarnvek_trader.gateways.futu.futu_fees import FutuFeesCrypto
import tarnvek_trader_config as config

MEMBER_ORDER = [
    "__init__", "close", "connect_quote", "connect_trade", "process_quote", "process_orderbook",
    "process_order", "process_deal", "market_datetime", "trade_mode", "subscribe", "unsubscribe",
    "get_recent_bar", "get_recent_capital_distribution", "get_recent_data", "get_security",
    "place_order", "cancel_order", "get_broker_balance", "get_broker_position",
    "get_all_broker_positions", "get_quote", "get_orderbook", "req_historical_bars",
    "_api_req_historical_bar", "_api_get_historical_bar",
]


@pytest.mark.parametrize("cls_name, name, rate, doc_start", [
    ("FutuGateway", "FUTU", 0.0098, "Futu Gateway"),
    ("FutuFuturesGateway", "FUTUFUTURES", 0.0, "Futu futures gateway"),
    ("FutuCryptoGateway", "FUTUCRYPTO", 0.0,
     "Futu cryptocurrency spot gateway (OpenCryptoTradeContext).\n\n"),
])
def test_class_constants(bl, cls_name, name, rate, doc_start):
    cls = getattr(bl, cls_name)
    assert cls.NAME == name
    assert cls.SHORT_INTEREST_RATE == rate
    assert cls.KL_ALLOWED == ("1Day", "1Min")
    assert cls.TIME_STEP == config.TIME_STEP
    assert cls.__doc__.startswith(doc_start)
    assert cls.__module__ == "tarnvek_trader.gateways.futu.brokerlink"


def test_class_shape(bl):
    assert bl.FutuGateway.__bases__ == (BaseGateway,)
    assert type(bl.FutuGateway) is type(BaseGateway)
    assert bl.FutuFuturesGateway.__bases__ == (bl.FutuGateway,)
    assert bl.FutuCryptoGateway.__bases__ == (bl.FutuGateway,)
    # The futures class inherits the frequencies; the crypto class declares them again.
    assert "KL_ALLOWED" not in vars(bl.FutuFuturesGateway)
    assert "KL_ALLOWED" in vars(bl.FutuCryptoGateway)
    assert isinstance(vars(bl.FutuGateway)["trade_mode"], property)
    assert isinstance(vars(bl.FutuGateway)["market_datetime"], property)
    assert vars(bl.FutuGateway)["market_datetime"].fset is None


def test_members_in_documented_order(bl):
    defined = [n for n in vars(bl.FutuGateway) if n in MEMBER_ORDER]
    assert defined == MEMBER_ORDER


def test_crypto_notes_and_overrides(bl):
    doc = bl.FutuCryptoGateway.__doc__
    for phrase in ("paper trading", "CC.BTCUSD", "CC.BTCHKD", "CC.BTC ", "fractional"):
        assert phrase in doc
    own = {n for n in vars(bl.FutuCryptoGateway) if n in MEMBER_ORDER}
    assert own == {"__init__", "trade_mode", "get_recent_bar", "place_order", "process_order",
                   "process_deal", "get_all_broker_positions"}
    assert {n for n in vars(bl.FutuFuturesGateway) if n in MEMBER_ORDER} == {"__init__"}


def test_gateway_entries_and_documentation(bl):
    assert bl.FUTU == config.GATEWAYS["Futu"]
    assert bl.FUTUFUTURES == config.GATEWAYS["Futufutures"]
    assert bl.FUTUCRYPTO == config.GATEWAYS["Futucrypto"]
    assert bl.FutuGateway.connect_quote.__doc__ == "Price subscription, including Quote and Orderbook"
    assert bl.FutuGateway.connect_trade.__doc__ == "Trade subscription, including Order and Deal"


def test_default_fee_classes(bl):
    import inspect
    # Defaults are visible through the pybind11 signature text of each constructor.
    for cls, fees in ((bl.FutuGateway, BaseFees), (bl.FutuFuturesGateway, BaseFees),
                      (bl.FutuCryptoGateway, FutuFeesCrypto)):
        init = vars(cls)["__init__"]
        assert init.__name__ == "__init__"
        assert inspect.isroutine(init)
        assert fees.__name__ in init.__self__.__doc__


LOAD_WITHOUT_CRYPTO = textwrap.dedent("""
    from futu import testing
    broker = testing.ScriptedBroker(); testing.set_backend(broker)
    from tarnvek_trader.gateways.futu import brokerlink as bl
    from tarnvek_trader.core.security import Stock
    print("FUTUCRYPTO", bl.FUTUCRYPTO)
    g = bl.FutuGateway([Stock("HK.00700", "T", lot_size=100)], "g")
    opened = len(broker.contexts)
    try:
        bl.FutuCryptoGateway([], "c")
    except ValueError as e:
        print("ERROR", e)
    print("NEW CONTEXTS", len(broker.contexts) - opened)
    g.close(); broker.shutdown()
""")


@pytest.mark.parametrize("gateways", [
    {"Futu": {"host": "h", "port": 1, "pwd_unlock": "x"}},
    {"Futu": {"host": "h", "port": 1, "pwd_unlock": "x"}, "Futucrypto": None},
])
def test_configuration_without_crypto_entry(python_subprocess, gateways):
    run = python_subprocess(LOAD_WITHOUT_CRYPTO, env={"TK_GATEWAYS": json.dumps(gateways)})
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert "FUTUCRYPTO None" in lines
    assert ("ERROR GATEWAYS['Futucrypto'] is missing; add FUTUCRYPTO_GATEWAY to "
            "tarnvek_trader_config.") in lines
    assert "NEW CONTEXTS 0" in lines


@pytest.mark.parametrize("module, name", [
    ("futu", "OpenCryptoTradeContext"),
    ("futu", "KL_FIELD"),
    ("tarnvek_trader.core.data", "CapitalDistribution"),
    ("tarnvek_trader.gateways.futu.futu_fees", "FutuFeesCrypto"),
])
def test_missing_name_fails_the_import(python_subprocess, module, name):
    code = textwrap.dedent(f"""
        import importlib
        m = importlib.import_module({module!r}); delattr(m, {name!r})
        try:
            import tarnvek_trader.gateways.futu.brokerlink
        except ImportError as e:
            print("IMPORT ERROR", type(e).__name__, e.__cause__, e)
    """)
    run = python_subprocess(code)
    assert run.returncode == 0, run.stderr
    # The host's own ImportError, not one wrapping it.
    assert f"IMPORT ERROR ImportError None cannot import name '{name}' from '{module}'" in run.stdout


def test_import_prints_name(python_subprocess):
    run = python_subprocess(
        "import tarnvek_trader.gateways.futu.brokerlink as b; print(b.FutuGateway.NAME)")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "FUTU\n"


GATEWAYS_LOOKUP = """
import tarnvek_trader_config as config
class Gateways:
    {body}
config.GATEWAYS = Gateways()
try:
    import tarnvek_trader.gateways.futu.brokerlink as bl
    print("LOADED", bl.FUTU, bl.FUTUCRYPTO)
except ImportError as e:
    print("FAILED", e, repr(e.__cause__))
"""


@pytest.mark.parametrize("body, shown", [
    # A GATEWAYS that cannot look entries up has none.
    ("pass", "LOADED None None"),
    # Any other failure of the lookup is the configuration's own error, not an absent entry.
    ("get = property(lambda self: 1 / 0)",
     "FAILED initialization failed ZeroDivisionError('division by zero')"),
])
def test_gateways_lookup(python_subprocess, body, shown):
    run = python_subprocess(GATEWAYS_LOOKUP.format(body=body))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [shown]


WITHOUT = """
import sys
class Missing:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == {module!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Missing())
try:
    import tarnvek_trader.gateways.futu.brokerlink
except ImportError as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("module, shown", [
    # What needs pandas is named, not only the missing module.
    ("pandas", "ImportError the broker client (futu) needs pandas, which is not installed: "
               "No module named 'pandas'"),
    # Any other missing module keeps its own error.
    ("futu", "ImportError No module named 'futu'"),
])
def test_import_without_a_module_the_client_needs(python_subprocess, module, shown):
    run = python_subprocess(WITHOUT.format(module=module))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [shown]
