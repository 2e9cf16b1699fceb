"""Return codes and enumerations of the broker client. Values are plain str, so a
pushed value compares equal to its constant."""

RET_OK = 0
RET_ERROR = -1


class SubType:
    NONE = "N/A"
    TICKER = "TICKER"
    QUOTE = "QUOTE"
    ORDER_BOOK = "ORDER_BOOK"
    K_1M = "K_1M"
    K_3M = "K_3M"
    K_5M = "K_5M"
    K_15M = "K_15M"
    K_30M = "K_30M"
    K_60M = "K_60M"
    K_DAY = "K_DAY"
    K_WEEK = "K_WEEK"
    K_MON = "K_MON"
    K_QUARTER = "K_QUARTER"
    K_YEAR = "K_YEAR"
    RT_DATA = "RT_DATA"
    BROKER = "BROKER"


class KLType:
    # Same texts as the bar members of SubType, so either is accepted as a bar type.
    NONE = "N/A"
    K_1M = "K_1M"
    K_3M = "K_3M"
    K_5M = "K_5M"
    K_15M = "K_15M"
    K_30M = "K_30M"
    K_60M = "K_60M"
    K_DAY = "K_DAY"
    K_WEEK = "K_WEEK"
    K_MON = "K_MON"
    K_QUARTER = "K_QUARTER"
    K_YEAR = "K_YEAR"


class AuType:
    QFQ = "qfq"
    HFQ = "hfq"
    NONE = "None"  # the text "None", not Python's None


class KL_FIELD:
    ALL = ""
    DATE_TIME = "1"
    OPEN = "2"
    CLOSE = "3"
    HIGH = "4"
    LOW = "5"
    PE_RATIO = "6"
    TURNOVER_RATE = "7"
    TRADE_VOL = "8"
    TRADE_VAL = "9"
    CHANGE_RATE = "10"
    LAST_CLOSE = "11"


class Session:
    NONE = "N/A"
    RTH = "RTH"
    ETH = "ETH"
    ALL = "ALL"
    OVERNIGHT = "OVERNIGHT"


class TrdSide:
    NONE = "N/A"
    BUY = "BUY"
    SELL = "SELL"
    SELL_SHORT = "SELL_SHORT"  # only reported by the server
    BUY_BACK = "BUY_BACK"      # only reported by the server


class TrdEnv:
    REAL = "REAL"
    SIMULATE = "SIMULATE"


class TrdMarket:
    NONE = "N/A"
    HK = "HK"
    US = "US"
    CN = "CN"
    HKCC = "HKCC"
    FUTURES = "FUTURES"
    FUTURES_SIMULATE_HK = "FUTURES_SIMULATE_HK"
    FUTURES_SIMULATE_US = "FUTURES_SIMULATE_US"
    FUTURES_SIMULATE_SG = "FUTURES_SIMULATE_SG"
    FUTURES_SIMULATE_JP = "FUTURES_SIMULATE_JP"
    SG = "SG"
    AU = "AU"
    JP = "JP"
    MY = "MY"
    CA = "CA"
    CRYPTO = "CRYPTO"


class SimAccType:
    """What a paper account holds; "N/A" for real accounts."""
    NONE = "N/A"
    STOCK = "STOCK"
    OPTION = "OPTION"
    FUTURES = "FUTURES"
    STOCK_AND_OPTION = "STOCK_AND_OPTION"
    COMPETITION = "COMPETITION"


class TrdAccType:
    NONE = "N/A"
    CASH = "CASH"
    MARGIN = "MARGIN"


class TrdAccRole:
    NONE = "N/A"
    NORMAL = "NORMAL"
    MASTER = "MASTER"


class OrderType:
    NONE = "N/A"
    NORMAL = "NORMAL"  # limit order (enhanced limit in Hong Kong)
    MARKET = "MARKET"
    ABSOLUTE_LIMIT = "ABSOLUTE_LIMIT"
    AUCTION = "AUCTION"
    AUCTION_LIMIT = "AUCTION_LIMIT"
    SPECIAL_LIMIT = "SPECIAL_LIMIT"
    SPECIAL_LIMIT_ALL = "SPECIAL_LIMIT_ALL"
    STOP = "STOP"
    STOP_LIMIT = "STOP_LIMIT"
    MARKET_IF_TOUCHED = "MARKET_IF_TOUCHED"
    LIMIT_IF_TOUCHED = "LIMIT_IF_TOUCHED"
    TRAILING_STOP = "TRAILING_STOP"
    TRAILING_STOP_LIMIT = "TRAILING_STOP_LIMIT"
    TWAP = "TWAP"
    TWAP_LIMIT = "TWAP_LIMIT"
    VWAP = "VWAP"
    VWAP_LIMIT = "VWAP_LIMIT"


class ModifyOrderOp:
    NONE = "N/A"
    NORMAL = "NORMAL"
    CANCEL = "CANCEL"
    DISABLE = "DISABLE"
    ENABLE = "ENABLE"
    DELETE = "DELETE"


class OrderStatus:
    NONE = "N/A"  # also what an unknown status from the wire becomes
    UNSUBMITTED = "UNSUBMITTED"
    WAITING_SUBMIT = "WAITING_SUBMIT"
    SUBMITTING = "SUBMITTING"
    SUBMIT_FAILED = "SUBMIT_FAILED"
    TIMEOUT = "TIMEOUT"
    SUBMITTED = "SUBMITTED"
    FILLED_PART = "FILLED_PART"
    FILLED_ALL = "FILLED_ALL"
    CANCELLING_PART = "CANCELLING_PART"
    CANCELLING_ALL = "CANCELLING_ALL"
    CANCELLED_PART = "CANCELLED_PART"
    CANCELLED_ALL = "CANCELLED_ALL"
    FAILED = "FAILED"
    DISABLED = "DISABLED"
    DELETED = "DELETED"
    FILL_CANCELLED = "FILL_CANCELLED"  # a fill rolled back


class DealStatus:
    OK = "OK"
    CANCELLED = "CANCELLED"
    CHANGED = "CHANGED"


class PositionSide:
    NONE = "N/A"
    LONG = "LONG"
    SHORT = "SHORT"


class TimeInForce:
    DAY = "DAY"
    GTC = "GTC"


class SecurityFirm:
    NONE = "N/A"
    FUTUSECURITIES = "FUTUSECURITIES"
    FUTUINC = "FUTUINC"
    FUTUSG = "FUTUSG"
    FUTUAU = "FUTUAU"
    FUTUCA = "FUTUCA"
    FUTUMY = "FUTUMY"
    FUTUJP = "FUTUJP"


class Currency:
    NONE = "N/A"
    HKD = "HKD"
    USD = "USD"
    CNH = "CNH"
    JPY = "JPY"
    SGD = "SGD"
    AUD = "AUD"
    CAD = "CAD"
    MYR = "MYR"
