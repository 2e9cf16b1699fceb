"""The paper-trading session: run in this process, where what it did is checked against the
gateway's rules, and run as a user runs it, a subprocess against the simulated broker."""
import collections
import io
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import pytest

from futu.constants import TrdEnv
from tarnvek_trader.core.constants import Direction, OrderStatus

ROOT = pathlib.Path(__file__).resolve().parent.parent
SESSION = ROOT / "examples" / "paper_session.py"
OPTIMIZE = ["-O"] if sys.flags.optimize else []   # the session runs as the tests do
sys.path.insert(0, str(SESSION.parent))
import paper_session  # noqa: E402
import session_console  # noqa: E402
from gateway_model import crypto_quantity, lots_of  # noqa: E402



@pytest.fixture(scope="module", params=[
    ("--seed", "3"),
    ("--seed", "11", "--codes", "HK.00005", "US.MSFT", "HK.MHImain", "CC.ETHUSD"),   # 400-share lots
], ids=["seed3", "other-codes"])
def session(request):
    """A whole session of one second in this process; the threads running before it."""
    options = session_console.parse_options(["--duration", "1", *request.param], "")
    before, out = set(threading.enumerate()), io.StringIO()
    done = paper_session.run(options, session_console.Console(out))
    assert out.getvalue().splitlines()[-1].startswith("session passed in ")
    return done, before


def net_fills(session, key, market=""):
    """Net filled quantity per code of a gateway's orders (of a market's codes if given)."""
    held = collections.Counter()
    for key_of, order, _ in session.placed:
        if key_of == key and order.security.code.startswith(market):
            sign = 1 if order.direction is Direction.LONG else -1
            held[order.security.code] += sign * order.filled_quantity
    return {code: quantity for code, quantity in held.items() if quantity}


def assert_holds(session, held, expected):
    """Broker quantities per code (Hong Kong stocks in shares) equal to the expected ones."""
    held = {code: lots_of(session.securities[code], qty) for code, qty in held.items() if qty}
    assert held.keys() == expected.keys()
    assert all(math.isclose(held[c], expected[c], abs_tol=1e-9) for c in expected), (held, expected)


def test_every_order_fills_what_was_sent_but_the_cancelled_ones(session):
    session, _ = session
    assert len(session.cancelled) == 2   # the resting Hong Kong and US limits
    for key, order, oid in session.placed:
        booked = session.sim.order(oid)
        sent = crypto_quantity(order.quantity) if key == "crypto" else order.quantity
        assert lots_of(order.security, booked["qty"]) == sent
        assert math.isclose(lots_of(order.security, booked["dealt_qty"]), order.filled_quantity)
        if oid in session.cancelled:
            assert order.status is OrderStatus.CANCELLED
        else:
            assert order.status is OrderStatus.FILLED
            assert math.isclose(order.filled_quantity, sent), (oid, order.filled_quantity, sent)


def test_each_orders_deals_add_up_to_its_fill(session):
    session, _ = session
    deals = collections.defaultdict(list)
    for gateway in session.gateways.values():
        for deal in gateway.deals.values():
            deals[deal.orderid].append(deal)
    assert deals.keys() <= {p.orderid for p in session.placed}
    for _, order, oid in session.placed:
        dealt = sum(deal.filled_quantity for deal in deals[oid])
        assert math.isclose(dealt, order.filled_quantity, abs_tol=1e-9), oid
        if deals[oid]:
            paid = sum(deal.filled_quantity * deal.filled_avg_price for deal in deals[oid])
            assert math.isclose(paid / dealt, order.filled_avg_price, rel_tol=1e-9), oid


def test_positions_and_paper_accounts_hold_the_net_fills(session):
    session, _ = session
    for key, positions in session.positions.items():
        held = collections.Counter()
        for p in positions:
            held[p.security.code] += p.quantity if p.direction is Direction.LONG else -p.quantity
        assert_holds(session, held, net_fills(session, key))
    # The broker keeps a paper account per market: each stock order went to its market's.
    accounts = [(acc_id, markets[0]) for acc_id, kind, env, markets in session.sim.accounts()
                if kind == "sec" and env == TrdEnv.SIMULATE]
    assert sorted(market for _, market in accounts) == ["HK", "US"]
    for acc_id, market in accounts:
        for placed in session.placed:
            if placed.gateway == "sec" and placed.order.security.code.startswith(market + "."):
                assert session.sim.order(placed.orderid)["acc_id"] == acc_id
        held = {code: p["qty"] for code, p in
                session.sim.positions("sec", TrdEnv.SIMULATE, market).items()}
        assert_holds(session, held, net_fills(session, "sec", market + "."))


def test_the_order_whose_answer_was_lost_ends_in_the_stores_as_the_broker_holds_it_once(session):
    session, _ = session
    order, oid = session.lost
    gateway = session.gateways["sec"]
    assert [key for key, stored in gateway.orders.items() if stored is order] == [oid]
    booked = session.sim.order(oid)
    assert (booked["order_status"], order.status) == ("FILLED_ALL", OrderStatus.FILLED)
    assert math.isclose(lots_of(order.security, booked["dealt_qty"]), order.filled_quantity)
    assert order.filled_quantity == 1 and order.filled_avg_price == booked["dealt_avg_price"]
    assert [o["order_id"] for o in session.sim.orders() if o["remark"] == booked["remark"]] == [oid]
    deals = [d for d in gateway.deals.values() if d.orderid == oid]
    assert len(deals) == 1 and deals[0].filled_quantity == 1


def test_stream_restart_and_history_reach_every_gateway(session):
    session, threads_before = session
    quotes, books = session.received
    assert all(quotes[code] and books[code] for code in session.options.codes)
    # Every gateway caught up after the restart, together at least the orders then working.
    assert session.caught_up.keys() == {"FUTU", "FUTUFUTURES", "FUTUCRYPTO"}
    assert len(session.working) >= 2
    assert sum(orders for orders, _ in session.caught_up.values()) >= len(session.working)
    assert len(session.bars) == paper_session.HISTORY_BARS
    assert set(threading.enumerate()) <= threads_before   # the session left no thread running


def run_session(*options):
    return subprocess.run([sys.executable, *OPTIMIZE, str(SESSION), "--duration", "1", *options],
                          capture_output=True, text=True, timeout=60, env=dict(os.environ))


def test_session_run_as_a_user_runs_it_trades_and_reports():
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
        ("FUTU", "HK.00700", "LONG", "LIMIT", "1", "FILLED", "1"),     # filled in the outage
        ("FUTUCRYPTO", "CC.BTCUSD", "LONG", "LIMIT", "0.01", "FILLED", "0.01"),
        ("FUTU", "HK.00700", "LONG", "MARKET", "1", "FILLED", "1"),   # its answer was lost
    ]
    # The daemon restart: both resting orders filled unseen and were caught up, the paper one
    # by the order queries (with its simulated deal), the live one with the broker's deal.
    assert re.search(r"^  the simulated daemon restarted with 2 order\(s\) working", out, re.M)
    for name, orders, deals in (("FUTU", 1, 1), ("FUTUFUTURES", 0, 0), ("FUTUCRYPTO", 1, 1)):
        gateway_name = {"FUTU": "FutuGateway", "FUTUFUTURES": "FutuFuturesGateway",
                        "FUTUCRYPTO": "FutuCryptoGateway"}[name]
        assert f"| {name} ({gateway_name}) caught up after reconnecting (orders changed: {orders}, " \
               f"deals stored: {deals})" in out
    assert "  caught up: 2 order(s) changed, 2 deal(s) stored" in out
    # The order whose answer was lost: no id, an unknown outcome, then found by its remark.
    lost = re.search(r"^  an order taken as the connection dropped was found again as (\d+)$",
                     out, re.M)
    assert lost and "| FutuGateway [place_order] got no answer (Disconnect): outcome unknown, " \
        "looked for at the broker" in out
    assert f"| FUTU (FutuGateway) adopted order {lost[1]} (its answer was lost; found by remark " \
        "tk-" in out
    assert "failed: Disconnect" not in out
    # Simulated deals carry the gateway's ids; the crypto deal is the broker's own push.
    assert re.search(r"FUTU +\d+  HK\.00700 .* futu-sim-deal-[0-9a-f-]{36}$", out, re.M)
    assert re.search(r"FUTUCRYPTO +\d+  CC\.BTCUSD +LONG +0\.01235 @ \S+  \d+$", out, re.M)
    assert "CQG fees of 2 futures deals (4 contracts): 7.68" in out
    positions = re.findall(r"^  (FUTU\w*) +(\S+) +(LONG|SHORT) +(\S+) @ ", out, re.M)
    assert positions == [("FUTU", "HK.00700", "LONG", "400"), ("FUTU", "US.AAPL", "LONG", "10"),
                         ("FUTUFUTURES", "HK.HSImain", "LONG", "2"),
                         ("FUTUCRYPTO", "CC.BTCUSD", "LONG", "0.02235")]
    assert re.search(r"^  FUTUFUTURES cash [\d,.]+  available [\d,.]+  maintenance margin [\d,.]+",
                     out, re.M)
    # Each market's paper account, with its own currency, cash and positions.
    accounts = re.findall(r"^  (\d+) +(HK|US) +(HKD|USD) cash [\d,.]+  positions (.*)$", out, re.M)
    assert [a[1:] for a in accounts] == [("HK", "HKD", "HK.00700 400"), ("US", "USD", "US.AAPL 10")]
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


@pytest.mark.parametrize("option, value", [
    ("--duration", "inf"), ("--duration", "nan"), ("--duration", "-1"), ("--duration", "0"),
    ("--duration", "1e300"), ("--duration", "3601"), ("--duration", "soon"),
    ("--seed", "-1"), ("--seed", str(2**64)), ("--seed", "1.5"), ("--seed", "9" * 5000),
])
def test_option_out_of_range_stops_before_the_session_with_the_usage(option, value):
    done = run_session(option, value)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: ")
    assert f"error: argument {option}: " in done.stderr and len(done.stderr) < 2000


def run_in_terminal(columns):
    """The session on a pseudo-terminal `columns` wide; returns (exit code, what it showed)."""
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    with subprocess.Popen([sys.executable, *OPTIMIZE, str(SESSION), "--duration", "1.5"],
                          stdin=slave, stdout=slave, stderr=slave, env=env) as proc:
        os.close(slave)
        shown = bytearray()
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:   # the session closed the terminal
                break
            if not data:
                break
            shown += data
        os.close(master)
    return proc.returncode, shown.decode()


@pytest.mark.parametrize("columns", [80, 40])
def test_progress_line_is_rewritten_in_place_within_the_terminal_width(columns):
    code, shown = run_in_terminal(columns)
    assert code == 0, shown
    lines = shown.replace("\x1b[K", "").split("\r\n")
    stream = [line for line in lines if "stream " in line]
    assert len(stream) == 1   # one line, rewritten: no stale copies left by wrapping
    rewrites = stream[0].split("\r")[1:]
    assert len(rewrites) >= 15 and all(len(text) < columns for text in rewrites)
    assert rewrites[-1].startswith("  stream  1.5/1.5 s  HK.00700 ")
    assert all(len(line) < columns for line in lines if line.startswith("    | "))


def test_output_piped_into_a_reader_that_stops_ends_the_session_quietly():
    # The reader goes seconds before the session would end, so its next lines meet a closed pipe.
    with subprocess.Popen([sys.executable, *OPTIMIZE, str(SESSION), "--duration", "3"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        head = [proc.stdout.readline() for _ in range(3)]   # as `head -n 3` does, then goes
        proc.stdout.close()
        errors = proc.stderr.read()
    assert head[0].startswith(b"paper session: seed 1")
    assert (proc.returncode, errors) == (141, b"")


BLOCK_PANDAS = """
import runpy, sys
class Missing:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "pandas":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Missing())
sys.argv = [sys.argv[1]]
sys.path[0] = sys.argv[0].rpartition("/")[0]   # as when the script itself is run
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("script, what", [
    (SESSION, "the session"), (ROOT / "bench" / "run.py", "the benchmark"),
    (ROOT / "bench" / "table_reads.py", "the benchmark"),
])
def test_without_pandas_the_script_says_what_it_needs(script, what):
    done = subprocess.run([sys.executable, *OPTIMIZE, "-c", BLOCK_PANDAS, str(script)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"{what} needs pandas: .venv/bin/pip install '.[demo]'\n"


SIGNAL_AT_IMPORT = """
import os, runpy, signal, sys
module, signum = sys.argv[2], getattr(signal, sys.argv[3])
class Trigger:   # sends the signal the moment the session starts importing `module`
    def find_spec(self, name, path=None, target=None):
        if name == module:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signum)
sys.meta_path.insert(0, Trigger())
sys.argv = [sys.argv[1]]
sys.path[0] = sys.argv[0].rpartition("/")[0]   # as when the script itself is run
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("module, signame, code, word", [
    ("session_console", "SIGINT", 130, "interrupted"),
    ("pandas", "SIGTERM", 143, "terminated"),
    ("tarnvek_trader.gateways.futu.brokerlink", "SIGINT", 130, "interrupted"),
])
def test_a_signal_while_the_modules_load_ends_with_one_line(module, signame, code, word):
    done = subprocess.run([sys.executable, *OPTIMIZE, "-c", SIGNAL_AT_IMPORT, str(SESSION),
                           module, signame], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (code, "", f"session {word} at start-up\n")


@pytest.mark.parametrize("signum, code, word", [
    (signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")])
def test_a_signal_mid_session_closes_everything_and_ends_with_one_line(signum, code, word):
    with subprocess.Popen([sys.executable, *OPTIMIZE, str(SESSION), "--duration", "30"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        shown = [proc.stdout.readline() for _ in range(3)]   # the gateways are connecting
        proc.send_signal(signum)
        shown += proc.stdout.readlines()
        errors = proc.stderr.read()
    assert shown[0].startswith("paper session: seed 1") and "Traceback" not in "".join(shown)
    assert proc.returncode == code and re.fullmatch(rf"session {word} at [^\n]+\n", errors), errors
