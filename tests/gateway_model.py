"""The gateway's rules in plain Python, written once: the order statuses, which values count as
numbers, board lots, the crypto step, the fill a simulated deal records. Exact where the compiled
gateway is exact (the fuzz model holds it to every value and error), and cheap enough for the
benchmarks' Python gateway to call."""
import decimal
import math
import operator

import futu
from tarnvek_trader.core.constants import OrderStatus
from tarnvek_trader.core.security import Stock

ORDER_STATUS = {getattr(futu.OrderStatus, name): status for name, status in {
    "NONE": OrderStatus.UNKNOWN, "UNSUBMITTED": OrderStatus.UNKNOWN,
    "WAITING_SUBMIT": OrderStatus.UNKNOWN, "SUBMITTING": OrderStatus.UNKNOWN,
    "DISABLED": OrderStatus.UNKNOWN, "DELETED": OrderStatus.UNKNOWN,
    "SUBMITTED": OrderStatus.SUBMITTED, "FILLED_ALL": OrderStatus.FILLED,
    "FILLED_PART": OrderStatus.PART_FILLED, "CANCELLED_ALL": OrderStatus.CANCELLED,
    "CANCELLED_PART": OrderStatus.CANCELLED, "CANCELLING_PART": OrderStatus.CANCELLED,
    "CANCELLING_ALL": OrderStatus.CANCELLED, "FILL_CANCELLED": OrderStatus.CANCELLED,
    "SUBMIT_FAILED": OrderStatus.FAILED, "TIMEOUT": OrderStatus.FAILED,
    "FAILED": OrderStatus.FAILED,
}.items()}  # the broker's texts (NONE is "N/A") -> the framework's statuses

_LARGEST_EXACT = 2**53  # every whole number up to this magnitude is a double
_INT64_MAX = 2**63 - 1
CRYPTO_STEP = 0.00001    # crypto quantities are sent in whole steps, rounded up
CRYPTO_TOLERANCE = 1e-12  # in steps: what is forgiven before rounding up


def convert_status(status):
    """The framework's status of a broker status text; ValueError for any other value."""
    found = ORDER_STATUS.get(status)
    if found is None:
        raise ValueError(f"Order status {status} is not recognized.")
    return found


# -- numbers -------------------------------------------------------------------------------------

def is_number(value):
    """int, float, numpy scalars, Decimal, anything with __index__ or __float__; never text,
    bytes, None or anything with a length."""
    if isinstance(value, (int, float)):
        return True
    if value is None or isinstance(value, (str, bytes, bytearray)):
        return False
    if not (hasattr(type(value), "__index__") or hasattr(type(value), "__float__")):
        return False
    try:
        len(value)
    except Exception:  # noqa: BLE001 - no length: a number
        return True
    return False


def number(value):
    """`value` unchanged; TypeError unless it is a number."""
    if not is_number(value):
        raise TypeError("must be a number")
    return value


def whole_number(value):
    """int(value) truncated; what has only __float__ goes through float."""
    number(value)
    kind = type(value)
    if isinstance(value, float) or hasattr(kind, "__int__") or hasattr(kind, "__index__"):
        return int(value)
    return int(float(value))


def _exact_double(value):
    """A float as it is, an integer a double holds as a float; None for anything else."""
    if isinstance(value, float):
        return value
    if hasattr(type(value), "__index__"):
        whole = operator.index(value)
        return float(whole) if -_LARGEST_EXACT <= whole <= _LARGEST_EXACT else None
    return None


# -- board lots ----------------------------------------------------------------------------------

def in_board_lots(security):
    """A Hong Kong stock trades in board lots: the framework counts lots, the broker shares."""
    return isinstance(security, Stock) and "HK." in security.code


def lot_factor(security):
    """The broker's shares in one unit of the framework's quantity of `security`."""
    return security.lot_size if in_board_lots(security) else 1


def lots_of(security, shares):
    """The framework's quantity of a broker quantity: board lots of a board-lot security,
    otherwise the quantity itself. TypeError unless both are numbers."""
    if in_board_lots(security):
        return number(shares) / number(security.lot_size)
    return number(shares)


def _shares_of_doubles(q, lot):
    if math.isfinite(q) and math.isfinite(lot):
        with decimal.localcontext(decimal.Context(prec=100)):
            shares = int(decimal.Decimal(repr(q)) * decimal.Decimal(repr(lot)))
        if abs(shares) <= _INT64_MAX:
            return shares
    return int(q * lot)


def shares_of_lots(quantity, lot_size):
    """int(quantity * lot_size), on the shortest decimal forms where both are doubles, so 1.15
    lots of 100 are 115 shares and not 114."""
    number(quantity), number(lot_size)
    floats = isinstance(quantity, float) or isinstance(lot_size, float)
    if not floats and all(hasattr(type(v), "__index__") for v in (quantity, lot_size)):
        return operator.index(quantity) * operator.index(lot_size)
    q, lot = _exact_double(quantity), _exact_double(lot_size)
    if q is not None and lot is not None:
        return _shares_of_doubles(q, lot)
    if not floats:
        try:
            product = quantity * lot_size
        except TypeError:
            product = None
        if product is not None and is_number(product):
            return whole_number(product)
    return _shares_of_doubles(float(quantity), float(lot_size))


# -- crypto and fills ----------------------------------------------------------------------------

def crypto_quantity(quantity):
    """What the crypto gateway sends for a float quantity: rounded up to the step, with five
    decimals. A NaN fails with ValueError, an infinity (or an overflow) with OverflowError, as
    math.ceil fails."""
    return float(f"{math.ceil(quantity / CRYPTO_STEP - CRYPTO_TOLERANCE) * CRYPTO_STEP:.5f}")


def fill_increment(done_quantity, done_price, quantity, price):
    """(quantity, average price) filled between the cumulative fill already recorded and a newer
    one; None when the fill did not grow."""
    if not quantity > done_quantity:
        return None
    new = quantity - done_quantity
    # Where nothing was filled before, or the average did not move, the increment's price is the
    # average itself; computing it would only add rounding.
    if done_quantity == 0.0 or done_price == price:
        return new, price
    return new, (quantity * price - done_quantity * done_price) / new
