"""The unlock password shows nowhere: in no output line, no repr or str of a gateway, its handlers
or their classes, and no error, whatever fails and whatever the broker echoes back."""
import sys
import traceback

import pytest

from futu import RET_ERROR, RET_OK
from tarnvek_trader.core.constants import TradeMode

CLASSES = ["FutuGateway", "FutuFuturesGateway", "FutuCryptoGateway"]
ENTRY_OF = {"FutuGateway": "FUTU", "FutuFuturesGateway": "FUTUFUTURES",
            "FutuCryptoGateway": "FUTUCRYPTO"}


class OwnText(Exception):
    """A client error that builds its message itself, from what it was given."""

    def __init__(self, password):
        super().__init__("unlock refused")
        self.password = password

    def __str__(self):
        return f"unlock refused for {self.password}"


class Unshowable:
    """An unlock result whose text form fails, naming the password."""

    def __init__(self, password):
        self.password = password

    def __str__(self):
        raise ValueError(f"cannot show the result for {self.password}")


def chained(password):
    try:
        raise ValueError(f"checked {password}")
    except ValueError as cause:
        error = RuntimeError("unlock failed")
        error.__cause__ = cause
        return error


@pytest.fixture(params=["s3cret-pw", "p\\ä'\"ss\n", 987654], ids=["text", "escaped", "number"])
def password(request, bl, monkeypatch):
    """The password of every configuration entry."""
    for name in ENTRY_OF.values():
        monkeypatch.setitem(getattr(bl, name), "pwd_unlock", request.param)
    return request.param


def forms(password):
    """How the password could appear: as text, and escaped inside a repr."""
    text = str(password)
    return {text, repr(text)[1:-1]}


def assert_hidden(password, *texts):
    for text in texts:
        for form in forms(password):
            assert form not in text, f"the password shows in {text!r}"


def shown_by_error(error):
    """Everything a report of the error shows: the whole chain, with messages and notes."""
    return "".join(traceback.format_exception(error))


def shown_by_handlers(broker):
    """repr and str of every handler installed, of its class, and of the gateway it refers to."""
    texts = []
    for kind, push_kinds in (("quote", ("quote", "orderbook")), ("sec", ("order", "deal"))):
        try:
            ctx = broker.context(kind)
        except LookupError:
            continue
        for push_kind in push_kinds:
            handler = ctx.handler(push_kind)
            if handler is not None:
                texts += [repr(handler), str(handler), repr(type(handler)),
                          repr(handler.gateway), str(handler.gateway)]
    return texts


# -- a construction that succeeds, while the broker echoes the password -------------------------

@pytest.mark.parametrize("cls_name", CLASSES)
@pytest.mark.parametrize("echo", [
    lambda pw: (RET_ERROR, f"unlock failed for password {pw}"),
    lambda pw: f"password {pw} accepted",
    lambda pw: {"pwd": pw, "nested": [(pw,)]},
], ids=["refusal", "text", "nested"])
def test_echoed_unlock_is_masked(bl, broker, capfd, password, cls_name, echo):
    broker.queue("unlock_trade", echo(password))
    gateway = getattr(bl, cls_name)([], "paper")
    out, err = capfd.readouterr()
    lines = out.splitlines()
    assert len(lines) == 4 and "***" in lines[2]
    assert_hidden(password, out, err, repr(gateway), str(gateway), repr(type(gateway)),
                  *shown_by_handlers(broker))
    assert repr(gateway) == str(gateway) == f"<{cls_name} 'paper'>"
    assert gateway.pwd_unlock == password  # kept for the unlock call, only masked in output
    assert broker.calls_to("unlock_trade")[0].args == (password,)
    gateway.trade_mode = TradeMode.LIVETRADE
    assert_hidden(password, repr(gateway), str(gateway))


# -- a construction that fails at any step, with an error that echoes the password ---------------

STEPS = {
    "quote context": lambda b, pw: b.queue("__init__", ConnectionError(f"no daemon for {pw}")),
    "quote handler": lambda b, pw: b.queue("set_handler", RuntimeError(f"handler {pw}")),
    "quote start": lambda b, pw: b.queue("start", RuntimeError(f"start {pw}")),
    "subscription refused": lambda b, pw: b.queue("subscribe", (RET_ERROR, f"quota of {pw}")),
    "trade context": lambda b, pw: b.queue("__init__", None, OSError(111, f"refused {pw}")),
    "trade handler": lambda b, pw: b.queue("set_handler", RET_OK, RET_OK,
                                           RuntimeError(f"handler {pw}")),
    "unlock raises": lambda b, pw: b.queue("unlock_trade", PermissionError(f"wrong {pw}")),
    "unlock raises, own text": lambda b, pw: b.queue("unlock_trade", OwnText(pw)),
    "unlock raises, chained": lambda b, pw: b.queue("unlock_trade", chained(pw)),
    "unlock result cannot be shown": lambda b, pw: b.queue("unlock_trade", Unshowable(pw)),
    "trade start": lambda b, pw: b.queue("start", None, KeyError(pw)),
}


@pytest.mark.parametrize("step", list(STEPS))
def test_failed_construction_shows_no_password(bl, broker, capfd, securities, password, step):
    STEPS[step](broker, password)
    with pytest.raises(Exception) as raised:
        bl.FutuGateway(securities, "paper")
    out, err = capfd.readouterr()
    assert_hidden(password, out, err, shown_by_error(raised.value), *shown_by_handlers(broker))
    if step == "subscription refused":
        assert raised.type is ValueError
        assert str(raised.value) == "Subscription Error: quota of ***"


def noted(password):
    error = PermissionError("unlock refused")
    error.add_note(f"tried {password}")
    return error


def with_context(password):
    try:
        raise ValueError(f"checked {password}")
    except ValueError:
        try:
            raise RuntimeError("unlock failed")
        except RuntimeError as error:
            return error


class NoteOfItsOwn:
    def __init__(self, password):
        self.password = password

    def __str__(self):
        return f"note for {self.password}"


def object_note(password):
    error = PermissionError("unlock refused")
    error.__notes__ = [NoteOfItsOwn(password)]
    return error


def grouped(password):
    member = ValueError("bad member")
    member.__cause__ = KeyError(password)
    return ExceptionGroup("unlock failed", [PermissionError(f"wrong {password}"), member])


NEEDS_GROUPS = pytest.mark.skipif(sys.version_info < (3, 11), reason="no notes or groups")

# One row per place an error carries text, with the kind the error keeps once masked.
CARRIERS = [
    pytest.param(lambda pw: PermissionError(("wrong", [pw], {"pwd": pw})), PermissionError,
                 id="nested args"),
    pytest.param(lambda pw: KeyError(pw), KeyError, id="KeyError args"),
    pytest.param(noted, PermissionError, id="notes", marks=NEEDS_GROUPS),
    pytest.param(object_note, PermissionError, id="note object", marks=NEEDS_GROUPS),
    pytest.param(chained, RuntimeError, id="cause"),
    pytest.param(with_context, RuntimeError, id="context"),
    pytest.param(grouped, ExceptionGroup if sys.version_info >= (3, 11) else None,
                 id="group members", marks=NEEDS_GROUPS),
    pytest.param(lambda pw: ExceptionGroup(f"unlock {pw}", [ValueError("x")]), RuntimeError,
                 id="group message", marks=NEEDS_GROUPS),
    pytest.param(lambda pw: OSError(13, "denied", f"/keys/{pw}"), PermissionError,
                 id="OSError filename"),
    pytest.param(lambda pw: OSError(13, "denied", "/keys", None, f"/keys/{pw}"), PermissionError,
                 id="OSError filename2"),
    pytest.param(lambda pw: SyntaxError("bad", ("unlock.cfg", 1, 1, f"pwd = {pw}\n")),
                 SyntaxError, id="SyntaxError text"),
    pytest.param(lambda pw: UnicodeDecodeError("utf-8", b"\xff", 0, 1, f"not {pw}"),
                 UnicodeDecodeError, id="UnicodeError reason"),
    pytest.param(OwnText, RuntimeError, id="own __str__"),
]


@pytest.mark.parametrize("make_error, kind", CARRIERS)
def test_every_text_an_unlock_error_carries_is_masked(bl, broker, capfd, password, make_error,
                                                     kind):
    broker.queue("unlock_trade", make_error(password))
    with pytest.raises(Exception) as raised:
        bl.FutuGateway([], "paper")
    assert type(raised.value) is kind
    assert "***" in shown_by_error(raised.value) or kind is RuntimeError
    assert_hidden(password, shown_by_error(raised.value), *capfd.readouterr())


def every_error(error):
    """The error and every error it links to: causes, contexts, group members at any depth."""
    pending, seen = [error], {}
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen[id(current)] = current
        pending += [current.__cause__, current.__context__, *getattr(current, "exceptions", ())]
    return list(seen.values())


def wide(password, width):
    """A group whose first and last members show the password."""
    return ExceptionGroup("unlock failed", [PermissionError(f"wrong {password}")]
                          + [ValueError(f"member {n}") for n in range(width - 2)]
                          + [PermissionError(f"wrong {password}")])


def deep(password, depth):
    error = PermissionError(f"wrong {password}")
    for n in range(depth):
        error = ExceptionGroup(f"level {n}", [error])
    return error


@NEEDS_GROUPS
@pytest.mark.parametrize("make_error, withheld", [
    (lambda pw: wide(pw, 600), False),
    (lambda pw: deep(pw, 300), False),
    (lambda pw: wide(pw, 1500), True),   # past what is checked: withheld as a whole
    (lambda pw: deep(pw, 1500), True),
], ids=["wide", "deep", "wider than checked", "deeper than checked"])
def test_groups_of_any_width_and_depth_carry_no_password(bl, broker, capfd, password, make_error,
                                                         withheld):
    broker.queue("unlock_trade", make_error(password))
    with pytest.raises(Exception) as raised:
        bl.FutuGateway([], "paper")
    if withheld:
        assert type(raised.value) is RuntimeError and "more errors than are checked" in \
            str(raised.value)
    else:
        assert isinstance(raised.value, ExceptionGroup)
    texts = [repr(e.args) for e in every_error(raised.value)]
    assert_hidden(password, *texts, *capfd.readouterr())


@pytest.mark.parametrize("step", ["unlock raises", "unlock raises, own text",
                                  "unlock raises, chained"])
def test_unlock_errors_keep_their_kind_where_they_can(bl, broker, capfd, password, step):
    STEPS[step](broker, password)
    with pytest.raises(Exception) as raised:
        bl.FutuGateway([], "paper")
    expected = {"unlock raises": PermissionError, "unlock raises, own text": RuntimeError,
                "unlock raises, chained": RuntimeError}[step]
    assert raised.type is expected
    if step == "unlock raises":
        assert str(raised.value) == "wrong ***"
    if step == "unlock raises, own text":
        assert str(raised.value) == ("OwnText raised; its message is withheld because it showed "
                                     "the unlock password")


@pytest.mark.parametrize("step", ["unlock_trade", "start"])
def test_connecting_trade_again_shows_no_password(make_gateway, broker, capsys, password, step):
    gateway = make_gateway(securities=[])
    broker.queue(step, RuntimeError(f"refused {password}"))
    with pytest.raises(RuntimeError) as raised:
        gateway.connect_trade()
    assert str(raised.value) == "refused ***"
    assert_hidden(password, shown_by_error(raised.value), *capsys.readouterr())


def test_missing_configuration_shows_no_password(bl, broker, capfd, monkeypatch, password):
    monkeypatch.delitem(bl.FUTU, "host")
    with pytest.raises(KeyError) as raised:
        bl.FutuGateway([], "paper")
    assert_hidden(password, shown_by_error(raised.value), *capfd.readouterr())


def test_errors_without_the_password_pass_unchanged(bl, broker):
    error = ConnectionError("daemon gone")
    broker.queue("unlock_trade", error)
    with pytest.raises(ConnectionError) as raised:
        bl.FutuGateway([], "paper")
    assert raised.value is error and error.args == ("daemon gone",)


# -- reprs -----------------------------------------------------------------------------------

def test_reprs_show_class_and_name_only(bl, make_gateway, broker, password):
    gateway = make_gateway(securities=[])
    handler = broker.context("quote").handler("quote")
    assert repr(gateway) == "<FutuGateway 'test-FutuGateway'>"
    assert repr(handler) == "<QuoteHandler of <FutuGateway 'test-FutuGateway'>>"

    class Mine(bl.FutuGateway):
        pass

    assert repr(Mine.__new__(Mine)) == "<Mine>"  # before the base part has set a name
