"""CQGFees: a flat commission of 1.92 per filled unit."""
from types import SimpleNamespace

import pytest

from tarnvek_trader.gateways.base_gateway import BaseFees
from tarnvek_trader.gateways.cqg.tariffcard import CQGFees

OTHER_FEES = ("platform_fees", "system_fees", "settlement_fees", "stamp_fees", "trade_fees",
              "transaction_fees")
FIELDS = ("commissions",) + OTHER_FEES + ("total_fees",)


def deals(*quantities):
    return [SimpleNamespace(filled_quantity=q) for q in quantities]


def test_shape():
    assert issubclass(CQGFees, BaseFees)
    assert CQGFees.__doc__ == "CQG fee model"
    assert CQGFees.__module__ == "tarnvek_trader.gateways.cqg.tariffcard"


@pytest.mark.parametrize("quantities, commissions", [
    ((10,), 19.2),
    ((3, 2), 5.76 + 3.84),
    ((1, 1, 1), 1.92 + 1.92 + 1.92),
    ((0.5,), 0.96),
    ((0,), 0.0),
])
def test_commissions(quantities, commissions):
    fees = CQGFees(*deals(*quantities))
    assert type(fees.commissions) is float and fees.commissions == commissions
    assert fees.total_fees == fees.commissions
    for name in OTHER_FEES:
        assert getattr(fees, name) == 0 and type(getattr(fees, name)) is int


def test_no_deals_gives_integer_zeros():
    fees = CQGFees()
    assert list(vars(fees)) == list(FIELDS)
    assert all(type(getattr(fees, n)) is int and getattr(fees, n) == 0 for n in FIELDS)


def test_accumulates_in_deal_order():
    # 0.1 + 0.2 differs from 0.2 + 0.1 in binary: the sum follows the deals' order.
    a, b = 0.1 / 1.92, 0.2 / 1.92
    assert CQGFees(*deals(a, b)).commissions == 1.92 * a + 1.92 * b


def test_numpy_quantities_pass_through():
    np = pytest.importorskip("numpy")
    fees = CQGFees(*deals(np.float64(2.0)))
    assert fees.commissions == 3.84
    with pytest.raises(TypeError, match="^filled_quantity must be a number, not numpy.ndarray$"):
        CQGFees(*deals(np.array([2.0, 3.0])))  # would be charged item by item


@pytest.mark.parametrize("bad, error", [
    (SimpleNamespace(), AttributeError),
    (SimpleNamespace(filled_quantity="3"), TypeError),
    (SimpleNamespace(filled_quantity=None), TypeError),
    (SimpleNamespace(filled_quantity=b"3"), TypeError),
    (SimpleNamespace(filled_quantity=[3]), TypeError),
    (SimpleNamespace(filled_quantity=(3,)), TypeError),
])
def test_failing_deal_sets_no_field(bad, error):
    fees = CQGFees.__new__(CQGFees)
    with pytest.raises(error):
        fees.__init__(*deals(1), bad)
    assert not any(hasattr(fees, n) for n in FIELDS)


def test_keyword_arguments_rejected():
    fees = CQGFees.__new__(CQGFees)
    with pytest.raises(TypeError):
        fees.__init__(deals=deals(1))
    assert vars(fees) == {}


def test_load_fails_without_the_framework_deal(python_subprocess):
    code = ("import tarnvek_trader.core.deal as d; del d.Deal\n"
            "try:\n    import tarnvek_trader.gateways.cqg.tariffcard\n"
            "except ImportError as e:\n    print('IMPORT ERROR', type(e).__name__, e.__cause__, e)\n")
    run = python_subprocess(code)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ("IMPORT ERROR ImportError None cannot import name 'Deal' from "
                          "'tarnvek_trader.core.deal'\n")
