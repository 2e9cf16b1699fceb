"""A simulated broker for the client stand-in: markets that move, order matching,
accounts and positions that follow the fills, history pages with the broker's
rate limit. Select it with ``futu.testing.set_backend(SimBroker(seed=...))``.

Simulated: Hong Kong stocks with board lots, US stocks, Hong Kong futures under their
dated codes (main-contract codes such as HK.HSImain name the same market), crypto
pairs; a random walk per market with a ten-level book one tick wide; market and
limit orders filled at the touch up to its volume, the rest resting for later ticks;
cancellation; order pushes in both environments and deal pushes in REAL only; order
and deal queries (none of deals for paper accounts); daemon restarts that drop every
connection while the market goes on (``restart_daemon``) and an order taken just as its
connection drops (``drop_after_taking``: the call answers "Disconnect"); account lists of
several firms, with disabled accounts and futures paper accounts per market (``accounts``);
cash,
buying power, frozen cash, futures margin and average-cost positions; history bars
in trading hours, paged, with the 60-per-30-seconds limit on first pages.

Not simulated: other order types, modification other than cancel, time in force,
auctions, trading hours of the live market (it trades all day), price-band ticks,
currency conversion (each account counts in its own currency), fees, the history
quota of distinct securities, history of earlier days in the order and deal queries.
"""
from futu.sim.broker import SimBroker
from futu.sim.instruments import DEFAULT_INSTRUMENTS, Instrument

__all__ = ["DEFAULT_INSTRUMENTS", "Instrument", "SimBroker"]
