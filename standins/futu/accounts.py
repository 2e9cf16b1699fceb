"""The client's own account handling: which accounts a trade context keeps, and which
account a trade call reaches.

The daemon answers the account-list request with every account of the context's kind
(securities, futures or crypto), in its own order. A securities context keeps those whose
trdmarket_auth holds its filter market (TrdMarket.NONE keeps all); the futures and crypto
contexts keep all of theirs. A context given no firm adopts, at its first account-push
subscription (a successful unlock), the firm of the first real account it keeps; from then on
it keeps only the real accounts of that firm. Every call that needs an account asks the daemon
for the list again. A call with acc_id=0 reaches row acc_index of the kept accounts of its environment;
an explicit acc_id must be among them.
"""
import weakref

from futu.constants import (
    RET_ERROR, RET_OK, SecurityFirm, SimAccType, TrdAccRole, TrdAccType, TrdEnv, TrdMarket,
)
from futu.tables import ACC_LIST_COLUMNS, make_table

ERROR_PREFIX = "ERROR. "
FIRM_NAMES = {
    SecurityFirm.FUTUSECURITIES: "FUTU HK", SecurityFirm.FUTUINC: "Moomoo US",
    SecurityFirm.FUTUSG: "Moomoo SG", SecurityFirm.FUTUAU: "Moomoo AU",
    SecurityFirm.FUTUCA: "Moomoo CA", SecurityFirm.FUTUMY: "Moomoo MY",
    SecurityFirm.FUTUJP: "Moomoo JP",
}
# The trade market a securities order is sent with, by the code's prefix; SH and SZ depend
# on the environment.
_TRADE_MARKETS = {"HK": TrdMarket.HK, "US": TrdMarket.US, "AU": TrdMarket.AU,
                  "SG": TrdMarket.SG, "JP": TrdMarket.JP, "MY": TrdMarket.MY,
                  "CA": TrdMarket.CA, "CC": TrdMarket.CRYPTO}


# The market prefixes a code may carry, compared case-sensitively.
CODE_MARKETS = frozenset({"HK", "US", "SH", "SZ", "HK_FUTURE", "SG", "JP", "AU", "MY", "CA",
                          "FX", "CC", "EC"})


def code_refusal(code):
    """The client's answer to a code it will not send (no dot, an empty symbol, a market
    prefix it does not know), or None for a code it sends."""
    text = str(code)
    dot = text.find(".")
    if 0 <= dot < len(text) - 1 and text[:dot] in CODE_MARKETS:
        return None
    return RET_ERROR, f"{ERROR_PREFIX}format of code {text} is wrong. (US.AAPL, HK.00700, SZ.000001)"


REMARK_LIMIT = 64  # UTF-8 bytes


def remark_refusal(remark):
    """The client's answer to an order remark it will not send (over 64 UTF-8 bytes), or
    None."""
    if remark is None:
        return None
    if len(str(remark).encode("utf-8", "surrogatepass")) > REMARK_LIMIT:
        return RET_ERROR, f"{ERROR_PREFIX}the length of remark must not exceed {REMARK_LIMIT} bytes"
    return None


def account_row(acc_id, trd_env, markets, sim_acc_type=None, security_firm=None,
                acc_type=TrdAccType.MARGIN, card_num="N/A", acc_status="ACTIVE"):
    """One account as the daemon lists it, with the client's columns. A paper account
    holds stocks unless told otherwise; a real one is of the Hong Kong firm. acc_status is
    "ACTIVE" or "DISABLED" (listed, but the broker takes no order for it)."""
    if sim_acc_type is None:
        sim_acc_type = SimAccType.STOCK if trd_env == TrdEnv.SIMULATE else SimAccType.NONE
    if security_firm is None:
        security_firm = "N/A" if trd_env == TrdEnv.SIMULATE else SecurityFirm.FUTUSECURITIES
    return {"acc_id": int(acc_id), "trd_env": trd_env, "acc_type": acc_type,
            "uni_card_num": card_num, "card_num": card_num, "security_firm": security_firm,
            "sim_acc_type": sim_acc_type, "competition_acc_name": "N/A",
            "trdmarket_auth": list(markets), "acc_status": acc_status,
            "acc_role": TrdAccRole.NORMAL if trd_env == TrdEnv.REAL else TrdAccRole.NONE,
            "jp_acc_type": []}


def account_table(rows):
    """The account list as get_acc_list hands it over."""
    return make_table(ACC_LIST_COLUMNS, [dict(row, trdmarket_auth=list(row["trdmarket_auth"]))
                                         for row in rows])


# Answers already worked out for an account table, by the table's identity, for as long as the
# table lives: every trade call asks for the list and chooses from it, and a scripted daemon
# answers with the same table each time.
_WORKED_OUT = {}  # id(table) -> (weak reference to the table, {question: answer})


def _worked_out(table, question, work):
    entry = _WORKED_OUT.get(id(table))
    if entry is None or entry[0]() is not table:
        key = id(table)
        entry = _WORKED_OUT[key] = (
            weakref.ref(table, lambda _, key=key: _WORKED_OUT.pop(key, None)), {})
    answers = entry[1]
    if question not in answers:
        answers[question] = work()
    return answers[question]


def kept_accounts(table, market_filter, security_firm):
    # The table itself is kept as None: an answer holding its own table would keep it alive.
    kept = _worked_out(table, ("kept", market_filter, security_firm), lambda: (
        lambda k: None if k is table else k)(_kept_accounts(table, market_filter, security_firm)))
    return table if kept is None else kept


def _kept_accounts(table, market_filter, security_firm):
    """The rows of the daemon's list that a context keeps, in order: those authorised for
    its filter market (every one for TrdMarket.NONE), and of real accounts only those of
    its firm (every firm for SecurityFirm.NONE)."""
    keep = [(market_filter == TrdMarket.NONE or market_filter in markets)
            and (env == TrdEnv.SIMULATE or security_firm == SecurityFirm.NONE
                 or firm in ("N/A", security_firm))
            for markets, env, firm in zip(table["trdmarket_auth"], table["trd_env"],
                                          table["security_firm"])]
    return table if all(keep) else table[keep].reset_index(drop=True)


def adopted_firm(kept):
    """The firm a context given none adopts at its first account-push subscription: that of
    the first real account it keeps that names one (SecurityFirm.NONE when none does)."""
    for env, firm in zip(kept["trd_env"], kept["security_firm"]):
        if env == TrdEnv.REAL and firm != "N/A":
            return firm
    return SecurityFirm.NONE


def trade_market_of(code, trd_env):
    """The market a securities order for code is sent with; "N/A" for other prefixes."""
    prefix = str(code).split(".", 1)[0]
    if prefix in ("SH", "SZ"):
        return TrdMarket.HKCC if trd_env == TrdEnv.REAL else TrdMarket.CN
    return _TRADE_MARKETS.get(prefix, TrdMarket.NONE)


def choose_account(kept, trd_env, acc_id, acc_index, market_filter, security_firm, context_name):
    """(RET_OK, account row) for a call's acc_id/acc_index among the kept accounts, or
    (RET_ERROR, the client's message)."""
    ret, chosen = _worked_out(
        kept, ("chosen", trd_env, acc_id, acc_index, market_filter, security_firm, context_name),
        lambda: _choose_account(kept, trd_env, acc_id, acc_index, market_filter, security_firm,
                                context_name))
    return ret, dict(chosen) if ret == RET_OK else chosen


def _choose_account(kept, trd_env, acc_id, acc_index, market_filter, security_firm,
                    context_name):
    same_env = [row for row, env in enumerate(kept["trd_env"]) if env == trd_env]
    if acc_id == 0:
        if not same_env:
            kind = "real" if trd_env == TrdEnv.REAL else "paper"
            firm = FIRM_NAMES.get(security_firm, "Unknown security")
            return RET_ERROR, (f"No available {kind} accounts with {market_filter} market "
                               f"authority in {firm}, please check the input parameters "
                               f"'security_firm' and 'filter_trdmarket' of {context_name}.")
        if not 0 <= acc_index < len(same_env):
            return RET_ERROR, "The acc_index is out of range"
        return RET_OK, _row(kept, same_env[acc_index])
    ids = kept["acc_id"]
    matching = [row for row in same_env if ids[row] == acc_id]
    if not matching:
        return RET_ERROR, f"{ERROR_PREFIX}Nonexisting acc_id {acc_id}!"
    return RET_OK, _row(kept, matching[0])


def _row(table, label):
    row = {column: table[column][label] for column in table.columns}
    row["acc_id"] = int(row["acc_id"])
    return row
