"""The paper-trading session run as a user runs it: a subprocess against the simulated broker."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

SESSION = pathlib.Path(__file__).resolve().parent.parent / "examples" / "paper_session.py"


def run_session(*options):
    optimize = ["-O"] if sys.flags.optimize else []   # the session runs as the tests do
    return subprocess.run([sys.executable, *optimize, str(SESSION), "--duration", "1", *options],
                          capture_output=True, text=True, timeout=60, env=dict(os.environ))


def test_session_trades_reports_and_passes_its_checks():
    done = run_session("--seed", "3")
    assert (done.returncode, done.stderr) == (0, "")
    out = done.stdout
    for name in ("FUTU", "FUTUFUTURES", "FUTUCRYPTO"):
        assert f"{name} successfully connected to Order and Deal." in out
    assert re.search(r"stream  1\.0/1\.0 s  HK\.00700 \d+/s  US\.AAPL \d+/s  HK\.HSImain \d+/s  "
                     r"CC\.BTCUSD \d+/s", out)
    orders = re.findall(r"^  (FUTU\w*) +\d+  (\S+) +(LONG|SHORT) +(MARKET|LIMIT) +(\S+).*? "
                        r"(FILLED|CANCELLED) +filled (\S+) @", out, re.M)
    assert orders == [
        ("FUTU", "HK.00700", "LONG", "LIMIT", "2", "FILLED", "2"),
        ("FUTU", "HK.00700", "LONG", "LIMIT", "1", "CANCELLED", "0"),
        ("FUTU", "US.AAPL", "LONG", "MARKET", "10", "FILLED", "10"),
        ("FUTU", "US.AAPL", "LONG", "LIMIT", "5", "CANCELLED", "0"),
        ("FUTUFUTURES", "HK.HSImain", "LONG", "MARKET", "3", "FILLED", "3"),
        ("FUTUFUTURES", "HK.HSImain", "SHORT", "LIMIT", "1", "FILLED", "1"),
        ("FUTUCRYPTO", "CC.BTCUSD", "LONG", "MARKET", "0.012345->0.01235", "FILLED", "0.01235"),
    ]
    # Simulated deals carry the gateway's ids; the crypto deal is the broker's own push.
    assert re.search(r"FUTU +\d+  HK\.00700 .* futu-sim-deal-[0-9a-f-]{36}$", out, re.M)
    assert re.search(r"FUTUCRYPTO +\d+  CC\.BTCUSD +LONG +0\.01235 @ \S+  \d+$", out, re.M)
    assert "CQG fees of 2 futures deals (4 contracts): 7.68" in out
    positions = re.findall(r"^  (FUTU\w*) +(\S+) +(LONG|SHORT) +(\S+) @ ", out, re.M)
    assert positions == [("FUTU", "HK.00700", "LONG", "200"), ("FUTU", "US.AAPL", "LONG", "10"),
                         ("FUTUFUTURES", "HK.HSImain", "LONG", "2"),
                         ("FUTUCRYPTO", "CC.BTCUSD", "LONG", "0.01235")]
    assert re.search(r"^  FUTUFUTURES cash [\d,.]+  available [\d,.]+  maintenance margin [\d,.]+",
                     out, re.M)
    # Each market's paper account, with its own currency, cash and positions.
    accounts = re.findall(r"^  (\d+) +(HK|US) +(HKD|USD) cash [\d,.]+  positions (.*)$", out, re.M)
    assert [a[1:] for a in accounts] == [("HK", "HKD", "HK.00700 200"), ("US", "USD", "US.AAPL 10")]
    assert accounts[0][0] != accounts[1][0]
    assert len(re.findall(r"^  \d{4}-\d\d-\d\d \d\d:\d\d  open ", out, re.M)) == 5
    assert re.search(r"^session passed in \d+\.\d s$", out, re.M)


@pytest.mark.parametrize("options, code, message, shown", [
    # The broker expects another password than the configured one: the unlock fails, paper
    # orders still pass, the first live (crypto) order is refused and the session stops there.
    (("--sim-password", "not-the-configured-pw"), 1,
     "session failed at place CC.BTCUSD market buy 0.012345: "
     "the gateway returned no order id: please unlock trade first\n",
     "(-1, 'unlock failed: wrong password')"),
    (("--codes", "HK.700"), 2, "--codes: not an HK stock, HK futures main contract, US stock or "
                               "crypto pair: HK.700\n", ""),
])
def test_failed_step_exits_non_zero_naming_it(options, code, message, shown):
    done = run_session(*options)
    assert done.returncode == code
    assert done.stderr.endswith(message)
    assert shown in done.stdout and "session passed" not in done.stdout
    assert "not-the-configured-pw" not in done.stdout + done.stderr
