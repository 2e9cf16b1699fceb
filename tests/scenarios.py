"""Running a short gateway scenario in a fresh interpreter: with assertions disabled (-O) or
with its own framework configuration (TK_* environment variables, read at load).

The scenario body runs after a preamble that installs a ScriptedBroker as `broker`, imports
`builders`, `RET_OK`, `RET_ERROR`, the security classes, `Exchange` and the compiled module as
`bl`, and defines `tencent` (a Hong Kong stock) and `report(name, value)`, which writes one
result line. run_scenario returns the reported values as texts, by name.
"""
import pathlib
import sys
import textwrap

import pytest

from conftest import run_python

TESTS = pathlib.Path(__file__).resolve().parent
STANDINS = TESTS.parent / "standins"

# For tests of the assertion checks, which the host skips when it runs with -O.
needs_assertions = pytest.mark.skipif(sys.flags.optimize > 0,
                                      reason="the host runs with assertions disabled")

_PREAMBLE = """
import sys
sys.path[:0] = {paths!r}
from futu import testing, RET_OK, RET_ERROR
broker = testing.ScriptedBroker()
testing.set_backend(broker)
import builders
from tarnvek_trader.core.constants import Exchange
from tarnvek_trader.core.security import Futures, Security, Stock
from tarnvek_trader.gateways.futu import brokerlink as bl
tencent = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)

def report(name, value):
    print("@@" + name + "=" + str(value))
"""


def run_scenario(body, *, optimize=False, env=None):
    from tarnvek_trader.gateways.futu import brokerlink
    # The import root that holds the compiled module under tarnvek_trader/gateways/futu/.
    import_root = pathlib.Path(brokerlink.__file__).resolve().parents[3]
    script = _PREAMBLE.format(paths=[str(STANDINS), str(TESTS), str(import_root)])
    script += textwrap.dedent(body)
    done = run_python(script, env=env, optimize=optimize)
    assert done.returncode == 0, done.stderr
    reported = {}
    for line in done.stdout.splitlines():
        if line.startswith("@@"):
            name, _, value = line[2:].partition("=")
            reported[name] = value
    return reported
