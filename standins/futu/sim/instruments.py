"""What the simulated broker trades: instruments, the built-in table, and the
instruments it makes on the fly from well-formed codes of its markets."""
import dataclasses
import re
from decimal import Decimal

STOCK = "stock"
FUTURE = "future"
CRYPTO = "crypto"

# Trading sessions per market (start, end) as minutes after midnight.
SESSIONS = {
    "HK": ((9 * 60 + 30, 12 * 60), (13 * 60, 16 * 60)),
    "US": ((9 * 60 + 30, 16 * 60),),
    "CC": ((0, 24 * 60),),
}


@dataclasses.dataclass(frozen=True)
class Instrument:
    """One tradeable code.

    price is the reference price at the simulated start; lot_size the board lot
    (shares per lot) that order quantities must be a multiple of; qty_step the
    quantity granularity of other instruments (whole contracts or shares, 0.00001
    coins); multiplier the contract multiplier of futures; book_unit the volume unit
    of order-book levels and of the traded volume; move_ticks the ticks of one live
    price move; volatility the daily relative move of the history.
    """
    code: str
    name: str
    kind: str                # STOCK, FUTURE or CRYPTO
    price: float
    tick: float
    lot_size: int = 1
    qty_step: float = 1.0
    multiplier: float = 1.0
    currency: str = "HKD"
    book_unit: int = 1
    move_ticks: int = 1
    volatility: float = 0.015
    pe_ratio: float = 0.0
    listing_date: str = "N/A"
    aliases: tuple = ()      # further codes naming this instrument, e.g. "HK.HSImain"
    decimals: int = dataclasses.field(init=False, repr=False, compare=False)

    def __post_init__(self):
        exponent = Decimal(repr(float(self.tick))).normalize().as_tuple().exponent
        object.__setattr__(self, "decimals", max(0, -exponent))

    @property
    def market(self):
        """"HK", "US" or "CC": the code's prefix."""
        return self.code.split(".", 1)[0]

    @property
    def trd_market(self):
        """The trade-market text of order, deal and position rows."""
        if self.kind == CRYPTO:
            return "CRYPTO"
        if self.kind == FUTURE:
            return "FUTURES"
        return self.market

    def on_tick(self, price, floor_ticks=11):
        """price rounded to the tick grid, kept at least floor_ticks ticks above zero
        so that ten bid levels stay positive."""
        ticks = max(floor_ticks, round(price / self.tick))
        return round(ticks * self.tick, self.decimals)


DEFAULT_INSTRUMENTS = (
    Instrument("HK.00700", "TENCENT", STOCK, 380.0, 0.2, lot_size=100, book_unit=100,
               pe_ratio=18.5, listing_date="2004-06-16"),
    Instrument("HK.00005", "HSBC HOLDINGS", STOCK, 65.0, 0.05, lot_size=400, book_unit=400,
               pe_ratio=8.2, listing_date="1991-01-02"),
    Instrument("HK.09988", "BABA-W", STOCK, 80.0, 0.05, lot_size=100, book_unit=100,
               pe_ratio=12.4, listing_date="2019-11-26"),
    Instrument("US.AAPL", "Apple Inc.", STOCK, 190.0, 0.01, currency="USD", book_unit=100,
               move_ticks=2, pe_ratio=29.0, listing_date="1980-12-12"),
    Instrument("HK.HSI2506", "HSI2506", FUTURE, 23000.0, 1.0, multiplier=50.0,
               volatility=0.012, aliases=("HK.HSImain",)),
    Instrument("HK.MHI2506", "MHI2506", FUTURE, 23000.0, 1.0, multiplier=10.0,
               volatility=0.012, aliases=("HK.MHImain",)),
    Instrument("CC.BTCUSD", "BTC/USD", CRYPTO, 65000.0, 0.01, qty_step=0.00001, currency="USD",
               move_ticks=500, volatility=0.03),
    Instrument("CC.ETHUSD", "ETH/USD", CRYPTO, 3000.0, 0.01, qty_step=0.00001, currency="USD",
               move_ticks=50, volatility=0.035),
)

_HK_STOCK = re.compile(r"HK\.\d{5}\Z")
_HK_DATED = re.compile(r"HK\.[A-Z]{3,5}\d{4}\Z")
_HK_MAIN = re.compile(r"HK\.([A-Z]{3,5})main\Z")
_US_STOCK = re.compile(r"US\.[A-Z][A-Z.]{0,9}\Z")
_CC_PAIR = re.compile(r"CC\.[A-Z]{2,12}\Z")


class Registry:
    """Instruments by code and alias. With create=True, a well-formed code of the
    simulated markets that is not in the table becomes a new instrument with default
    figures; a main-contract code (HK.XYZmain) then names the contract of the month
    of front_month ("YYMM")."""

    def __init__(self, instruments, create, front_month):
        self._by_code = {}
        self._create = create
        self._front_month = front_month
        for instrument in instruments:
            self.add(instrument)

    def add(self, instrument):
        self._by_code[instrument.code] = instrument
        for alias in instrument.aliases:
            self._by_code[alias] = instrument

    def get(self, code):
        """The instrument a code names, or None (an unknown stock to the broker)."""
        if not isinstance(code, str):
            return None
        found = self._by_code.get(code)
        if found is None and self._create:
            found = self._make(code)
            if found is not None:
                self.add(found)
        return found

    def _make(self, code):
        symbol = code.split(".", 1)[-1]
        if _HK_STOCK.match(code):
            return Instrument(code, symbol, STOCK, 50.0, 0.05, lot_size=100, book_unit=100,
                              pe_ratio=10.0)
        if _HK_DATED.match(code):
            return Instrument(code, symbol, FUTURE, 10000.0, 1.0, multiplier=10.0,
                              volatility=0.012)
        main = _HK_MAIN.match(code)
        if main:
            dated = self.get(f"HK.{main.group(1)}{self._front_month}")
            return dataclasses.replace(dated, aliases=dated.aliases + (code,))
        if _US_STOCK.match(code):
            return Instrument(code, symbol, STOCK, 100.0, 0.01, currency="USD", book_unit=100)
        if _CC_PAIR.match(code):
            return Instrument(code, symbol, CRYPTO, 100.0, 0.01, qty_step=0.00001,
                              currency="USD", move_ticks=5, volatility=0.03)
        return None
