"""A simulated broker for the client stand-in: markets that move, order matching,
accounts and positions that follow the fills, history pages with the broker's
rate limit. Select it with ``futu.testing.set_backend(SimBroker(seed=...))``."""
from futu.sim.broker import SimBroker
from futu.sim.instruments import DEFAULT_INSTRUMENTS, Instrument

__all__ = ["DEFAULT_INSTRUMENTS", "Instrument", "SimBroker"]
