"""The account rule of trade calls, written plainly as the oracle the tests check the gateway
against."""
from futu.constants import TrdEnv

_PREFIX_MARKETS = {"HK": "HK", "US": "US", "SG": "SG", "JP": "JP", "AU": "AU", "MY": "MY",
                   "CA": "CA", "CC": "CRYPTO"}
_FUTURES_PAPER_MARKETS = {"HK": "FUTURES_SIMULATE_HK", "HK_FUTURE": "FUTURES_SIMULATE_HK",
                          "US": "FUTURES_SIMULATE_US", "SG": "FUTURES_SIMULATE_SG",
                          "JP": "FUTURES_SIMULATE_JP"}


def trade_market(code, env):
    prefix, dot, _ = code.partition(".")
    if not dot:
        return None
    if prefix in ("SH", "SZ"):
        return "CN" if env == TrdEnv.SIMULATE else "HKCC"
    return _PREFIX_MARKETS.get(prefix)


def _active(row):
    """Neither disabled nor listed with acc_id 0, which the client takes for no account named."""
    return row.get("acc_status", "ACTIVE") != "DISABLED" and row["acc_id"] != 0


def expected_account(rows, env, code):
    """acc_id of the account a securities call for code names; None for the client's default
    account (a code of no known market); "no <env> account authorised for <market>" if none."""
    market = trade_market(code, env)
    if market is None:
        return None

    def candidate(row):
        return (_active(row) and row["trd_env"] == env and market in row["trdmarket_auth"]
                and not (env == TrdEnv.SIMULATE and row["sim_acc_type"] in ("OPTION", "FUTURES")))

    # The account a call naming none reached when only Hong Kong accounts were kept.
    today = next((r for r in rows if _active(r) and r["trd_env"] == env
                  and "HK" in r["trdmarket_auth"]), None)
    if today is not None and candidate(today):
        return today["acc_id"]
    found = next((r for r in rows if candidate(r)), None)
    return found["acc_id"] if found else f"no {env} account authorised for {market}"


def expected_futures_account(rows, env, code):
    """The same for a futures call: real futures calls, and codes of no futures paper market,
    keep the client's default account (None); a paper call names the paper account of its
    market, the client's default (the first of the environment) first."""
    market = _FUTURES_PAPER_MARKETS.get(code.partition(".")[0])
    if env != TrdEnv.SIMULATE or market is None:
        return None

    def candidate(row):
        return _active(row) and row["trd_env"] == env and market in row["trdmarket_auth"]

    today = next((r for r in rows if _active(r) and r["trd_env"] == env), None)
    if today is not None and candidate(today):
        return today["acc_id"]
    found = next((r for r in rows if candidate(r)), None)
    return found["acc_id"] if found else f"no {env} account authorised for {market}"
