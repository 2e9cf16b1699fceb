"""Framework configuration.

Each value may be set through an environment variable, so a scenario can be run
in a subprocess with its own configuration:
  TK_GATEWAYS    JSON object replacing the whole GATEWAYS dict
  TK_TIME_STEP   bar step in milliseconds (int)
  TK_DATA_PATH   JSON list of data folders
  TK_PWD_UNLOCK  trade-unlock password used by the default GATEWAYS
"""
import json
import os


def _default_gateways():
    password = os.environ.get("TK_PWD_UNLOCK", "123456")
    def entry():
        return {"host": "127.0.0.1", "port": 11111, "pwd_unlock": password}
    return {"Futu": entry(), "Futufutures": entry(), "Futucrypto": entry()}


def _from_env(name, parse, default):
    text = os.environ.get(name)
    return default() if text is None else parse(text)


GATEWAYS = _from_env("TK_GATEWAYS", json.loads, _default_gateways)
TIME_STEP = _from_env("TK_TIME_STEP", int, lambda: 60000)
DATA_PATH = _from_env("TK_DATA_PATH", json.loads, lambda: ["kline"])

# Connection settings of the crypto gateway; None when GATEWAYS has no usable entry.
FUTUCRYPTO_GATEWAY = GATEWAYS.get("Futucrypto")
