"""The project's build backend: scikit-build-core's, after a check that the Python being built
for is one requires-python admits. An older pip resolves the dependencies before it looks at
requires-python, and on an unsupported Python spends many minutes backtracking through old
releases of the test requirements; this check makes it stop at once with one clear line."""
import functools
import pathlib
import re
import sys

from scikit_build_core import build as _backend

_PYPROJECT = pathlib.Path(__file__).resolve().parent.parent.parent / "pyproject.toml"


def _least_python():
    found = re.search(r'^requires-python = ">=(\d+)\.(\d+)"', _PYPROJECT.read_text(), re.M)
    return int(found[1]), int(found[2])


def _check_python():
    least = _least_python()
    if sys.version_info[:2] < least:
        sys.exit(f"tarnvek-trader-gateways needs Python {least[0]}.{least[1]} or newer; this is "
                 f"Python {sys.version.split()[0]} ({sys.executable})")


def _checked(hook):
    @functools.wraps(hook)
    def run(*args, **kwargs):
        _check_python()
        return hook(*args, **kwargs)
    return run


__all__ = list(_backend.__all__)
for _name in __all__:
    _hook = getattr(_backend, _name)
    globals()[_name] = _hook if _name.endswith("_sdist") else _checked(_hook)
