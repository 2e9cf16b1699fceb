"""Shared test set-up: the stand-ins on sys.path, the scripted broker, securities
and a polling wait."""
import pathlib
import sys
import time

# Before anything imports the framework or the client: the stand-ins come first.
TESTS = pathlib.Path(__file__).resolve().parent
STANDINS = TESTS.parent / "standins"
if str(STANDINS) not in sys.path:
    sys.path.insert(0, str(STANDINS))

import pytest  # noqa: E402

from futu import testing  # noqa: E402
from tarnvek_trader.core.constants import Exchange  # noqa: E402
from tarnvek_trader.core.security import Futures, Security, Stock  # noqa: E402


@pytest.fixture
def broker():
    """A fresh ScriptedBroker as the client's backend for this test.

    Handler exceptions swallowed on delivery threads fail the test, unless the
    test collected them with broker.take_callback_errors().
    """
    scripted = testing.ScriptedBroker()
    previous = testing.set_backend(scripted)
    try:
        yield scripted
    finally:
        scripted.shutdown()
        testing.set_backend(previous)
    errors = scripted.callback_errors()
    if errors:
        pytest.fail(f"push handlers raised on the delivery thread: {errors!r}")


@pytest.fixture
def securities():
    return default_securities()


def wait_until(condition, timeout=5.0):
    """Poll condition until it returns something truthy, and return that.

    Raises AssertionError naming the condition after timeout seconds.
    """
    deadline = time.monotonic() + timeout
    pause = 0.0005
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"condition not met within {timeout} s: {condition!r}")
        time.sleep(pause)
        pause = min(pause * 2, 0.02)


@pytest.fixture
def eventually():
    """wait_until as a fixture: eventually(lambda: ..., timeout=5.0)."""
    return wait_until


@pytest.fixture
def bl():
    """The compiled gateway module."""
    from tarnvek_trader.gateways.futu import brokerlink
    return brokerlink


@pytest.fixture
def make_gateway(broker, bl, capsys):
    """make_gateway(cls_name="FutuGateway", securities=None, mode=..., name=None, **options)
    constructs a gateway (named "test-" + cls_name unless named) against the scripted broker,
    assigns its trade mode (SIMULATE, or LIVETRADE for the crypto class; mode=None assigns none)
    and discards the construction lines. Every gateway made is closed at teardown."""
    from tarnvek_trader.core.constants import TradeMode
    made = []

    def make(cls_name="FutuGateway", securities=None, mode="default", name=None, **options):
        cls = getattr(bl, cls_name)
        if securities is None:
            securities = default_securities()
        gateway = cls(securities, name or "test-" + cls_name, **options)
        if mode == "default":
            mode = TradeMode.LIVETRADE if cls_name == "FutuCryptoGateway" else TradeMode.SIMULATE
        if mode is not None:
            gateway.trade_mode = mode
        made.append(gateway)
        capsys.readouterr()
        return gateway

    yield make
    for gateway in made:
        try:
            gateway.close()
        except Exception:
            pass


def default_securities():
    return [
        Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK),
        Stock("US.AAPL", "Apple", 1, Exchange.NASDAQ),
        Futures("HK.HSImain", "HSI main", 1, Exchange.HKFE, expiry_date="20250627"),
        Security("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO),
    ]


@pytest.fixture
def gateway(make_gateway):
    """A FutuGateway in SIMULATE mode over the default securities."""
    return make_gateway()


class Clock:
    """What datetime.datetime.now() returns while frozen_clock is on: `moment`, or, once `ticks`
    is set to an iterator, its next value at each call."""

    def __init__(self, moment):
        self.moment = moment
        self.ticks = None

    def read(self):
        return self.moment if self.ticks is None else next(self.ticks)


@pytest.fixture
def frozen_clock(monkeypatch):
    """Freezes the host's clock: datetime.datetime.now() returns frozen_clock.moment (2024-05-02
    11:45:07.5 until a test sets another), or the next of frozen_clock.ticks once set."""
    import datetime as datetime_module
    clock = Clock(datetime_module.datetime(2024, 5, 2, 11, 45, 7, 500000))

    class FrozenDatetime(datetime_module.datetime):
        @classmethod
        def now(cls, tz=None):
            return clock.read()

    monkeypatch.setattr(datetime_module, "datetime", FrozenDatetime)
    return clock


def run_python(code, env=None, optimize=False, path=None):
    """Runs `code` in a fresh interpreter with the stand-ins, the test helpers and the compiled
    modules importable (the module is loaded once per process, so configuration scenarios need
    their own process), with -O when `optimize`; a `path` given replaces that import path with
    its own entries, in order. The framework configuration (TK_* variables) is only what `env`
    gives. Returns the CompletedProcess; stdout and stderr are text."""
    import os
    import subprocess
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TK_")}
    full_env.update(env or {})
    if path is None:
        paths = [str(STANDINS), str(TESTS)]
        paths += [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    else:
        paths = [str(p) for p in path]
    full_env["PYTHONPATH"] = os.pathsep.join(paths)
    args = [sys.executable] + (["-O"] if optimize else []) + ["-c", code]
    return subprocess.run(args, env=full_env, capture_output=True, text=True, timeout=120)


@pytest.fixture
def python_subprocess():
    """run_python as a fixture: python_subprocess(code, env=None, optimize=False, path=None)."""
    return run_python
