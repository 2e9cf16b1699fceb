from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
# Gateways of the framework; compiled gateway packages installed elsewhere join this one.

from tarnvek_trader.gateways.base_gateway import BaseGateway

__all__ = ["BaseGateway"]
