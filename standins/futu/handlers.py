"""Push handler bases. A context picks the kind of push a handler receives by
isinstance against these classes; derived handlers call the base's on_recv_rsp
to get (ret_code, content)."""


class _HandlerBase:
    def on_recv_rsp(self, rsp_pb):
        return rsp_pb.ret_code, rsp_pb.content


class StockQuoteHandlerBase(_HandlerBase):
    """Quote pushes: a DataFrame with one row per security."""


class OrderBookHandlerBase(_HandlerBase):
    """Order-book pushes: a dict with code, name, receive times, Bid and Ask levels."""


class TradeOrderHandlerBase(_HandlerBase):
    """Order pushes: a one-row DataFrame."""


class TradeDealHandlerBase(_HandlerBase):
    """Deal pushes: a one-row DataFrame."""


# Push kind -> handler base, in the order set_handler tries them.
HANDLER_BASES = {
    "quote": StockQuoteHandlerBase,
    "orderbook": OrderBookHandlerBase,
    "order": TradeOrderHandlerBase,
    "deal": TradeDealHandlerBase,
}


def push_kind_of(handler):
    """The push kind a handler serves, or None if it derives from no handler base."""
    for kind, base in HANDLER_BASES.items():
        if isinstance(handler, base):
            return kind
    return None
