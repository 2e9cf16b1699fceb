"""The console side of the paper session, apart from the trading: its options and their ranges,
its output (the gateways' own lines collected for the report, a progress line rewritten in
place within the terminal's width, the stream's counts it shows) and its exit statuses."""
import argparse
import collections
import contextlib
import math
import os
import re
import shutil
import signal
import sys
import threading

MAX_DURATION = 3600.0   # seconds of streaming at most
MAX_SEED = 2**64 - 1
BROKEN_PIPE = 141       # the status of a tool that SIGPIPE ended: 128 + 13
DEFAULT_CODES = ("HK.00700", "US.AAPL", "HK.HSImain", "CC.BTCUSD")
KINDS = (  # the kinds of code --codes takes
    ("hk_stock", re.compile(r"HK\.\d{5}\Z")),
    ("hk_future", re.compile(r"HK\.[A-Z]{3,5}main\Z")),
    ("us_stock", re.compile(r"US\.[A-Z][A-Z.]{0,9}\Z")),
    ("crypto", re.compile(r"CC\.[A-Z]{2,12}\Z")),
)


class SessionError(Exception):
    """A step of the session that did not work out."""


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised in the main thread as Ctrl-C raises KeyboardInterrupt, so that the
    session closes everything on its way out the same way."""
    status, word = 143, "terminated"   # 128 + 15


def stop_on_sigterm():
    """From now on SIGTERM raises Terminated in the main thread."""
    def terminated(signum, frame):
        raise Terminated
    signal.signal(signal.SIGTERM, terminated)


def stopped(stop, step):
    """Reports a Ctrl-C or SIGTERM at `step` on one line and gives the exit status."""
    print(f"session {getattr(stop, 'word', 'interrupted')} at {step}", file=sys.stderr)
    return getattr(stop, "status", 130)   # 128 + SIGINT


def kind_of(code):
    """hk_stock, hk_future, us_stock or crypto; None for a code of no kind."""
    return next((kind for kind, pattern in KINDS if pattern.match(code)), None)


def money(value):
    """A balance figure: numbers with thousands separators; "N/A" and the like as given."""
    return f"{value:,.2f}" if isinstance(value, (int, float)) else str(value)


def shorten(line, width=100):
    if len(line) <= width:
        return line
    return line[:width - 3] + "..." if width > 3 else line[:max(width, 0)]


def terminal_width(out):
    """Columns a line may fill on the terminal without wrapping: the last one stays free, as
    writing into it moves the cursor to the next line on some terminals."""
    try:
        columns = os.get_terminal_size(out.fileno()).columns
    except (AttributeError, ValueError, OSError):
        columns = shutil.get_terminal_size().columns
    return max(columns - 1, 1)


class LineCollector:
    """Stands in for stdout while the gateways run, so their lines can be placed in the report."""

    def __init__(self):
        self._lock = threading.Lock()
        self._text = ""
        self._lines = []

    def write(self, text):
        with self._lock:
            self._text += text
            *done, self._text = self._text.split("\n")
            self._lines.extend(done)
        return len(text)

    def flush(self):
        pass

    def take(self):
        with self._lock:
            lines, self._lines = self._lines, []
        return lines


class TallyStore:
    """Wraps a gateway's quote or order-book store and counts the records put per code."""

    def __init__(self, store):
        self.get, self._put = store.get, store.put
        self._lock, self._counts = threading.Lock(), collections.Counter()

    def put(self, key, value):
        self._put(key, value)
        with self._lock:
            self._counts[key.code] += 1

    def counts(self):
        with self._lock:
            return collections.Counter(self._counts)


class StreamMeter:
    """Counts the quote and order-book records that reach the gateways' stores per code, and
    reads them as the stream's progress (records per second per code) and its total."""

    def __init__(self, codes, interval):
        self.codes, self.interval, self._stores = codes, interval, []
        self.rates = "(pushes per second per code after the first second)"
        self._first = self._last = None

    def watch(self, gateway):
        """Puts counting stores in place of the gateway's quote and order-book stores."""
        gateway.quote, gateway.orderbook = TallyStore(gateway.quote), TallyStore(gateway.orderbook)
        self._stores.append((gateway.quote, gateway.orderbook))

    def counts(self):
        """(quote records, order-book records) put so far, per code."""
        return (sum((quotes.counts() for quotes, _ in self._stores), collections.Counter()),
                sum((books.counts() for _, books in self._stores), collections.Counter()))

    def start(self):
        self._first = self.counts()
        self._last = (self._first[0] + self._first[1], 0)

    def read(self, tick):
        """Sets the rates since the last reading, `tick` intervals after the start."""
        (before, last_tick), now = self._last, sum(self.counts(), collections.Counter())
        seconds = (tick - last_tick) * self.interval
        self.rates = "  ".join(f"{c} {(now[c] - before[c]) / seconds:.0f}/s" for c in self.codes)
        self._last = (now, tick)

    def received(self):
        """(quotes, books) per code since the start."""
        quotes, books = self.counts()
        return quotes - self._first[0], books - self._first[1]


class Console:
    """Where the session writes: its own lines, the gateways' lines under them, one progress
    line, and the step it is at (named when the session fails there)."""

    def __init__(self, out):
        self.out = out
        self.tty = out.isatty()
        self.mid_line = False   # a progress line is being rewritten on the terminal
        self.step = "set-up"
        self._gateway_output = LineCollector()

    def at(self, step):
        self.step = step

    def capture(self):
        """While this is entered, what the gateways print is kept for gateway_lines."""
        return contextlib.redirect_stdout(self._gateway_output)

    def take(self):
        """The gateways' lines printed since the last take, not shown."""
        return self._gateway_output.take()

    def say(self, text=""):
        if self.mid_line:
            print(file=self.out)
            self.mid_line = False
        print(text, file=self.out, flush=True)

    def gateway_lines(self, lines=None, first=()):
        """Shows the gateways' lines (those printed since the last take unless given) and
        returns them; lines that start with a name in `first` come first, in its order."""
        lines = self.take() if lines is None else lines
        rank = {name: i for i, name in enumerate(first)}
        lines.sort(key=lambda line: rank.get(line.partition(" ")[0], len(rank)))
        width = min(100, terminal_width(self.out) - 6) if self.tty else 100
        for line in lines:
            self.say(f"    | {shorten(line, width)}")
        return lines

    def progress(self, line, checkpoint):
        """On a terminal rewrites one line in place, shortened to fit; elsewhere writes the
        checkpoints only, a line each."""
        if not self.tty:
            if checkpoint:
                self.say(line)
            return
        print(f"\r{shorten(line, terminal_width(self.out))}\x1b[K", end="", file=self.out,
              flush=True)
        self.mid_line = True


def exit_status(console, session):
    """Runs session() and gives its exit status: 0 when it ran through, 1 when a step failed,
    130 when interrupted, 141 when the reader of the output went away, 143 when terminated."""
    try:
        try:
            session()
        except BrokenPipeError:
            raise
        except KeyboardInterrupt as stop:   # Terminated too
            console.say()
            return stopped(stop, console.step)
        except Exception as exc:
            console.gateway_lines()
            error = str(exc) if isinstance(exc, SessionError) else f"{type(exc).__name__}: {exc}"
            print(f"session failed at {console.step}: {error}", file=sys.stderr)
            return 1
        return 0
    except BrokenPipeError:
        # The reader of the output went away (a pipe into head): end quietly, as command-line
        # tools do. What is still buffered for stdout goes nowhere instead of failing at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return BROKEN_PIPE


def seed_value(text):
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value <= MAX_SEED:
        raise argparse.ArgumentTypeError(
            f"a whole number from 0 to {MAX_SEED} is needed, not {shorten(repr(text), 40)}")
    return value


def duration_value(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value <= MAX_DURATION:   # false for nan too
        raise argparse.ArgumentTypeError(f"seconds more than 0 and at most {MAX_DURATION:g} are "
                                         f"needed, not {shorten(repr(text), 40)}")
    return value


def parse_options(argv, description):
    """The session's options; codes of no kind are refused, a kind not given is taken from the
    defaults."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--seed", type=seed_value, default=1, metavar="N",
                        help=f"seed of the simulated market, 0 to {MAX_SEED} (default 1)")
    parser.add_argument("--duration", type=duration_value, default=4.0, metavar="SECONDS",
                        help="seconds of quote streaming before trading, more than 0 and at most "
                             f"{MAX_DURATION:g} (default 4)")
    parser.add_argument("--codes", nargs="+", default=list(DEFAULT_CODES), metavar="CODE",
                        help="codes to stream: HK stocks (HK.00700), HK futures main contracts "
                             "(HK.HSImain), US stocks (US.AAPL), crypto pairs (CC.BTCUSD); the first "
                             "of each kind is traded, a kind not given is taken from the defaults "
                             f"({' '.join(DEFAULT_CODES)})")
    parser.add_argument("--sim-password", default=None, metavar="TEXT",
                        help="unlock password the simulated broker accepts (default: the configured "
                             "one); another one makes the live crypto orders fail")
    options = parser.parse_args(argv)
    codes = list(dict.fromkeys(options.codes))
    unknown = [code for code in codes if kind_of(code) is None]
    if unknown:
        parser.error(f"--codes: not an HK stock, HK futures main contract, US stock or crypto pair: "
                     f"{' '.join(unknown)}")
    given = {kind_of(code) for code in codes}
    options.codes = codes + [code for code in DEFAULT_CODES if kind_of(code) not in given]
    return options
