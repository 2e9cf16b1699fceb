from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
# Trading framework stand-in used by the tests, the demo and the benchmarks.
# Extending __path__ lets compiled gateway modules installed elsewhere on
# sys.path (under tarnvek_trader/gateways/..., with no __init__.py there)
# import under their framework names.
