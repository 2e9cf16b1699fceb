"""Helpers the framework offers to gateways."""
from datetime import datetime

# Tried in this order: the first format that parses the whole text wins.
_DATETIME_FORMATS = (
    "%Y-%m-%d %H:%M:%S.%f",
    "%Y-%m-%d %H:%M:%S",
    "%Y-%m-%d %H:%M",
    "%Y-%m-%d",
    "%Y%m%d %H:%M:%S",
)

_KLINE_FIELD_BY_SECONDS = {
    60: "K_1M",
    180: "K_3M",
    300: "K_5M",
    900: "K_15M",
    1800: "K_30M",
    3600: "K_60M",
    86400: "K_DAY",
    604800: "K_WEEK",
}


def try_parsing_datetime(text):
    """Parse a broker time text into a naive datetime."""
    if not isinstance(text, str):
        raise TypeError(f"try_parsing_datetime expects a str, got {type(text).__name__}: {text!r}")
    for fmt in _DATETIME_FORMATS:
        try:
            return datetime.strptime(text, fmt)
        except ValueError:
            pass
    raise ValueError(f"no valid date format found for {text!r}")


def get_kline_dfield_from_seconds(seconds):
    """Bar-type text for a bar length in seconds."""
    try:
        return _KLINE_FIELD_BY_SECONDS[seconds]
    except (KeyError, TypeError):
        raise ValueError(f"no bar type for a bar of {seconds!r} seconds") from None
