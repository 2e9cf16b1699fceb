"""Cells read from result tables are exactly what `table[column]` holds at that position, value
and type, whether a table is a plain DataFrame (read through its backing arrays) or anything
else."""

import numpy as np
import pandas as pd
import pytest

from builders import (
    capital_table, kline_table, place_order_result, position_table, quote_push, same,
)
from conftest import default_securities
from futu import RET_OK
from tarnvek_trader.core.constants import Direction, OrderType
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Security

FIELDS = ["capital_in_big", "capital_in_mid", "capital_in_small", "capital_out_big",
          "capital_out_mid", "capital_out_small"]

# Column kinds the client sends: float64, int64, bool, object with None/NaN/mixed, "N/A" texts,
# pandas' string dtype, and a nullable one.
KINDS = {
    "float64": pd.Series([1.5, 2.5], dtype="float64"),
    "int64": pd.Series([7, 8], dtype="int64"),
    "bool": pd.Series([True, False], dtype="bool"),
    "object_none": pd.Series([None, 1.0], dtype="object"),
    "object_nan": pd.Series([float("nan"), "x"], dtype="object"),
    "object_mixed": pd.Series([{"a": 1}, 3], dtype="object"),
    "na_text": pd.Series(["N/A", "N/A"]),
    "string": pd.Series(["abc", None], dtype="string"),
    "str_nan": pd.Series([None, "b"], dtype=object).astype("str"),
    "uint64": pd.Series([2**63, 1], dtype="uint64"),
    "nullable_int": pd.Series([1, None], dtype="Int64"),
    "datetime": pd.Series(pd.to_datetime(["2024-01-02 09:30:00", "2024-01-03 00:00:00"])),
    "category": pd.Series(["a", "b"], dtype="category"),
}


def capital_frame(kind, index=None, frame_type=pd.DataFrame):
    data = {"update_time": ["2024-01-02 09:31:00", "2024-01-02 09:32:00"]}
    for name in FIELDS:
        data[name] = KINDS[kind].values
    return frame_type(data, index=index)


QUOTE_DEFAULTS = quote_push().iloc[0].to_dict()


def as_quote_push(table, field):
    """`table` as a quote push whose sec_status, a column the gateway stores as it is, is the
    column `field`: that column renamed (a str subclass keeps its kind), the quote's other
    columns added after the table's own, which keep their blocks."""
    is_frame = isinstance(table, pd.DataFrame)
    labels = list(table.columns if is_frame else table)
    label = next((c for c in labels if c == field), None)
    renamed = {label: type(label)("sec_status")} if isinstance(label, str) else {}
    if is_frame:
        push = table.rename(columns=renamed)
    else:
        push = type(table)({renamed.get(k, k): v for k, v in table.items()})
    rows = len(table.index) if is_frame else len(next(iter(table.values())))
    for column, value in QUOTE_DEFAULTS.items():
        if column not in ("sec_status", *labels):
            push[column] = ["HK.00700"] + ["US.NONE"] * (rows - 1) if column == "code" \
                else [value] * rows
    return push


@pytest.fixture
def read_row0(gateway):
    """The six capital columns of `table` as the gateway read them from its first row."""
    def read(table):
        cells = []
        for field in FIELDS:
            gateway.process_quote(as_quote_push(table, field))
            cells.append(gateway.get_quote(gateway.securities[0]).sec_status)
        return cells
    return read


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_dataframe_cells_equal_generic_reads(read_row0, kind):
    table = capital_frame(kind)
    got = read_row0(table)
    expected = [table[name][0] for name in FIELDS]
    assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


class SubFrame(pd.DataFrame):
    """A DataFrame subclass may change indexing; it is read the generic way."""
    @property
    def _constructor(self):
        return SubFrame

    def __getitem__(self, key):
        column = super().__getitem__(key)
        return column * 0 if key == "sec_status" else column


def test_dataframe_subclass_read_generically(read_row0):
    table = capital_frame("float64", frame_type=SubFrame)
    assert read_row0(table) == [0.0] * len(FIELDS)


@pytest.mark.parametrize("index", [[1, 0], [5, 6], ["b", "a"], [0, 0]])
def test_rows_are_read_by_position_whatever_their_labels(read_row0, index):
    # Re-sorted, filtered or relabelled on their way here: the first row is still the first.
    table = capital_frame("int64", index=index)
    assert read_row0(table)[0] == table["capital_in_big"].iloc[0] == 7


def test_missing_column_and_duplicate_names(read_row0):
    with pytest.raises(KeyError):
        read_row0(capital_frame("int64").drop(columns=["capital_out_small"]))
    doubled = pd.concat([capital_frame("int64"), capital_frame("int64")[["capital_in_big"]]], axis=1)
    with pytest.raises(KeyError):
        read_row0(doubled)  # table["capital_in_big"] is a frame, and [0] names no column of it


def test_any_table_with_named_columns(read_row0):
    class Table(dict):
        pass

    table = Table({"update_time": ["2024-01-02 09:31:00"]})
    table.update({name: [np.float64(i)] for i, name in enumerate(FIELDS)})
    assert read_row0(table) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert type(read_row0(table)[1]) is np.float64


class Label(str):
    """A column name that is a str subclass: pandas looks it up by hash and ==."""


def _layout(name):
    """A capital table, every field with values of its own, whose columns pandas lays out in
    blocks in some particular way."""
    base = capital_frame("float64")
    for i, field in enumerate(FIELDS):
        base[field] = [i + 0.5, i + 10.5]
    base = base.copy()  # one consolidated float block
    if name == "interleaved kinds":
        # Float, int, object and str columns alternate: blocks hold scattered positions.
        data = {"update_time": base["update_time"].values}
        for i, field in enumerate(FIELDS):
            data[f"pad{i}"] = ["x", "y"]
            data[field] = [np.array([i + 0.5, 1.0]), np.array([i, 7]),
                           np.array([f"t{i}", None], dtype=object)][i % 3]
        return pd.DataFrame(data)
    if name == "unconsolidated":
        frame = base.drop(columns=["capital_in_mid"])
        frame.insert(2, "capital_in_mid", np.array([9.5, 8.5]))  # a block of its own
        frame["extra"] = 1
        return frame
    if name == "reordered":
        return base[list(reversed(base.columns))]
    if name == "concatenated":
        return pd.concat([base[FIELDS[:3]], base[["update_time"] + FIELDS[3:]]], axis=1)
    if name == "object names":
        base.columns = pd.Index(list(base.columns), dtype=object)
        return base
    if name == "non-str name":
        base[7] = 1.0
        return base
    if name == "str-subclass name":
        return base.rename(columns={"capital_in_big": Label("capital_in_big")})
    if name == "copied":
        return base.copy()
    if name == "read before":
        base["capital_out_big"][0], base._mgr.iget_values(0)  # pandas' lookups already built
        return base
    raise ValueError(name)


@pytest.mark.parametrize("layout", ["interleaved kinds", "unconsolidated", "reordered",
                                    "concatenated", "object names", "non-str name",
                                    "str-subclass name", "copied", "read before"])
def test_cells_equal_generic_reads_in_any_block_layout(read_row0, layout):
    table = _layout(layout)
    got = read_row0(table)
    expected = [table[name][0] for name in FIELDS]
    assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


@pytest.mark.parametrize("dtype", ["int64", ">i8", "int32", "uint64", "float64", ">f8",
                                   "float32"])
def test_numeric_cells_are_what_the_table_gives(read_row0, dtype):
    # Native int64 and float64 cells are read from the block's buffer; every other dtype
    # through numpy. Either way a cell is the scalar the table's own indexing gives.
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        values = [info.min, info.max, 0, 1]
    else:
        values = [-0.0, 2.5, float(np.finfo(dtype).max), -7.25]
    for row in range(len(values)):
        table = pd.DataFrame({"update_time": ["t"] * 4,
                              **{name: np.array(values[row:] + values[:row], dtype=dtype)
                                 for name in FIELDS}})
        got = read_row0(table)
        expected = [table[name][0] for name in FIELDS]
        assert all(same(g, e) for g, e in zip(got, expected)), (dtype, got, expected)


def test_tables_of_one_shape_but_other_blocks_read_their_own_columns(read_row0):
    """Pushes of one kind share a layout, and a column's block is looked for where the last table
    of that shape held it: a table of the same shape whose blocks hold other columns must still
    give its own cells."""
    def frame(text_first):
        data = {"update_time": ["2024-01-02 09:31:00", "2024-01-02 09:32:00"]}
        for i, name in enumerate(FIELDS):
            as_text = (i % 2 == 0) == text_first
            data[name] = [f"t{i}", "u"] if as_text else np.array([i + 0.5, 9.5])
        return pd.DataFrame(data)
    tables = [frame(True), frame(False), frame(True).copy(), frame(False)[::-1]]
    for table in tables + tables[::-1]:
        got = read_row0(table)
        expected = [table[name].iloc[0] for name in FIELDS]
        assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


def test_missing_values_of_string_columns(read_row0):
    # A pandas string column gives its own missing-value marker, whichever kind it is.
    for dtype in ("str", "string"):
        table = capital_frame("float64")
        table["capital_in_mid"] = pd.Series([None, "b"], dtype=object).astype(dtype)
        assert same(read_row0(table)[1], table["capital_in_mid"][0]), dtype


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_capital_figures_must_be_numbers(gateway, broker, kind):
    table = capital_frame(kind)
    broker.queue("get_capital_distribution", (RET_OK, table))
    value = table["capital_in_big"][0]
    if isinstance(value, (str, bytes)) or value is None or not hasattr(value, "__float__"):
        with pytest.raises(TypeError, match="^column 'capital_in_big' must be a number, not "):
            gateway.get_recent_capital_distribution(gateway.securities[0])
    else:
        record = gateway.get_recent_capital_distribution(gateway.securities[0])
        assert same(record.capital_in_big, value)


# -- text held in Arrow arrays (pandas with pyarrow) -------------------------------------------

try:
    import pyarrow as pa
except ImportError:
    pa = None

needs_pyarrow = pytest.mark.skipif(pa is None, reason="pyarrow is not installed")

# Missing cells, empty and non-ASCII texts; nine rows so that validity bits span two bytes.
TEXTS = ["HK.00700", None, "", "腾讯控股", "x\U0001F680y", "N/A", None, "last", "9"]


def _str_dtype():
    return pd.StringDtype("pyarrow", na_value=np.nan)  # pandas' default str dtype with pyarrow


def _chunked(values, arrow_type, pads=3):
    """The values in chunks of 1, 0, 4 and the rest items, each chunk a slice of a longer
    array (offsets of `pads` items into its buffers and validity bits)."""
    pieces = [values[:1], [], values[1:5], values[5:]]
    return pa.chunked_array([pa.array(["pad"] * pads + p + [None], arrow_type).slice(pads, len(p))
                             for p in pieces], arrow_type)


def arrow_layouts():
    if pa is None:
        return {}
    from pandas.arrays import ArrowExtensionArray, ArrowStringArray
    return {
        "str": lambda v: pd.array(v, dtype=_str_dtype()),
        "string[pyarrow]": lambda v: pd.array(v, dtype="string[pyarrow]"),
        "large_string": lambda v: pd.array(v, dtype=pd.ArrowDtype(pa.large_string())),
        "arrow string": lambda v: pd.array(v, dtype=pd.ArrowDtype(pa.string())),
        "str in chunks": lambda v: ArrowStringArray(_chunked(v, pa.large_string()),
                                                    dtype=_str_dtype()),
        "string[pyarrow] in chunks": lambda v: ArrowStringArray(_chunked(v, pa.large_string())),
        "large_string in chunks": lambda v: ArrowExtensionArray(_chunked(v, pa.large_string())),
        "arrow string in chunks": lambda v: ArrowExtensionArray(_chunked(v, pa.string(), 9)),
        "one sliced chunk": lambda v: ArrowExtensionArray(
            pa.chunked_array([pa.array(["a", None] + v, pa.string()).slice(2)])),
        # Arrow types other than text go the generic way, and give the same.
        "string_view": lambda v: pd.array(v, dtype=pd.ArrowDtype(pa.string_view())),
        "dictionary": lambda v: ArrowExtensionArray(
            pa.chunked_array([pa.array(v, pa.string()).dictionary_encode()])),
        "int64": lambda v: pd.array([len(t) if t else None for t in v],
                                    dtype=pd.ArrowDtype(pa.int64())),
    }


@pytest.fixture
def read_names(make_gateway, broker):
    """Every row's security name, as the gateway read it from the "stock_name" column of a
    position table (codes not configured here, so each row's name reaches its record). One
    configured security, so that one account is queried."""
    gateway = make_gateway(securities=default_securities()[:1])

    def read(table):
        broker.queue("position_list_query", (RET_OK, table))
        return [p.security.security_name for p in gateway.get_all_broker_positions()]
    return read


def positions_with(values, layout):
    table = position_table([{"code": f"US.X{i}"} for i in range(len(values))])
    table["stock_name"] = layout(values)
    return table


def renamed(table, names):
    """The same table (its blocks untouched) under other column names."""
    return table.set_axis(names, axis=1)


def test_tables_of_one_shape_with_other_names_read_their_own_columns(read_names):
    """A name is looked for where the last table of the same shape had it while the names are
    the same: tables whose names moved, or were made anew with the same text, give their own
    cells, read after one another in any order."""
    table = positions_with(["a", "b"], list)
    table["position_market"] = ["m1", "m2"]
    names = list(table.columns)
    i, j = names.index("stock_name"), names.index("position_market")
    moved = list(names)
    moved[i], moved[j] = moved[j], moved[i]
    tables = [table, renamed(table, moved), renamed(table, ["".join(list(n)) for n in names])]
    for frame in tables + tables[::-1] + tables:
        assert read_names(frame) == list(frame["stock_name"])


def test_a_block_of_several_columns_is_confirmed_for_each_column(make_gateway, broker):
    """Two position tables of one shape whose float block holds other columns at the same
    places: each column is read from its own table's place."""
    gateway = make_gateway(securities=default_securities()[:1])
    def table(order):
        values = {"code": ["US.X0"], "stock_name": ["n"], "position_side": ["LONG"],
                  "cost_price": [1.5], "qty": [100.0], "x": [7.0]}
        return pd.DataFrame({name: values[name] for name in order})
    first = table(["code", "stock_name", "cost_price", "position_side", "qty", "x"])
    second = table(["code", "stock_name", "cost_price", "x", "position_side", "qty"])
    assert len(first._mgr.blocks) == len(second._mgr.blocks)
    for frame in (first, second, first, second):
        broker.queue("position_list_query", (RET_OK, frame))
        (position,) = gateway.get_all_broker_positions()
        assert (position.direction, position.holding_price, position.quantity) == \
            (Direction.LONG, 1.5, 100.0)


def test_a_name_gone_from_a_table_of_the_same_shape_is_missing(read_names):
    table = positions_with(["a", "b"], list)
    read_names(table)
    names = ["stock_name_" if n == "stock_name" else n for n in table.columns]
    with pytest.raises(KeyError):
        read_names(renamed(table, names))
    doubled = ["stock_name" if n == "position_market" else n for n in table.columns]
    assert read_names(table) == ["a", "b"]
    with pytest.raises(KeyError):
        read_names(renamed(table, doubled))  # two columns of that name: the table's own error


@needs_pyarrow
@pytest.mark.parametrize("layout", sorted(arrow_layouts()))
@pytest.mark.parametrize("values", [TEXTS, [None, "a"], ["only"]], ids=["mixed", "missing first",
                                                                        "one row"])
def test_arrow_text_cells_equal_generic_reads(read_names, layout, values):
    table = positions_with(values, arrow_layouts()[layout])
    got = read_names(table)
    expected = [table["stock_name"][r] for r in range(len(values))]
    assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


@needs_pyarrow
@pytest.mark.parametrize("frame", ["sliced frame", "names in Arrow", "non-ASCII names"])
def test_arrow_tables_read_like_generic_reads(read_names, frame):
    table = positions_with(TEXTS + ["more", None, "tail"], arrow_layouts()["str"])
    if frame == "sliced frame":
        # Rows 3.. of a frame: its arrays are views starting inside the buffers.
        table = table.iloc[3:].reset_index(drop=True)
    elif frame == "names in Arrow":
        assert type(table.columns.array).__name__ == "ArrowStringArray"
    else:
        table.insert(0, "名称", "x")
        table.insert(0, "stock_name\u00e9", 1.0)
    got = read_names(table)
    expected = [table["stock_name"][r] for r in range(len(table.index))]
    assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


@needs_pyarrow
@pytest.mark.parametrize("layout", ["str", "string[pyarrow] in chunks", "large_string"])
def test_present_arrow_text_is_read_from_the_buffers(read_names, monkeypatch, layout):
    table = positions_with(["a", "b\u00e9", ""], arrow_layouts()[layout])
    items = []
    names = table["stock_name"].array
    array_type = type(names)

    def counted(self, item, getitem=array_type.__getitem__):
        if self is names:  # the stand-in's own account tables use the same array type
            items.append(item)
        return getitem(self, item)
    monkeypatch.setattr(array_type, "__getitem__", counted)
    assert read_names(table) == ["a", "b\u00e9", ""]
    assert items == []


def outcome(call):
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the error itself is the outcome compared
        return type(error)


@needs_pyarrow
@pytest.mark.parametrize("layout", sorted(arrow_layouts()))
@pytest.mark.parametrize("sides", [
    ["LONG", "SHORT", "LONG ", "LON", "LONG\u00e9", "\u00e9", "", "LONG"], ["SHORT", None]],
    ids=["texts", "missing"])
def test_arrow_position_sides_compare_as_their_cells(make_gateway, broker, layout, sides):
    """A position is long only where its side's cell == "LONG", read from an Arrow cell's bytes:
    other text, text around it or beyond ASCII is short; a missing cell gives what comparing
    pandas' missing value gives (an error for pd.NA)."""
    gateway = make_gateway(securities=default_securities()[:1])
    table = position_table([{"code": f"US.X{i}"} for i in range(len(sides))])
    table["position_side"] = arrow_layouts()[layout](sides)
    column = table["position_side"]

    def expected():
        return [Direction.LONG if column[r] == "LONG" else Direction.SHORT
                for r in range(len(sides))]

    def got():
        broker.queue("position_list_query", (RET_OK, table))
        return [p.direction for p in gateway.get_all_broker_positions()]
    assert outcome(got) == outcome(expected)


class Code(str):
    pass


@needs_pyarrow
@pytest.mark.parametrize("layout", sorted(arrow_layouts()))
@pytest.mark.parametrize("codes", [
    ["HK.00700", "US.X", "HK.\u817e\u8baf", "US.ODD", "HK.00700", "HK.0070"], ["HK.00700", None]],
    ids=["texts", "missing"])
def test_arrow_position_codes_find_what_get_security_finds(make_gateway, broker, layout, codes):
    """Each row's security is what get_security gives for its code cell, or a record of its
    own, when codes are looked up from Arrow bytes: ASCII and other codes, configured and not,
    before and past a security whose code is a str subclass; a missing code, what get_security
    makes of pandas' missing value."""
    gateway = make_gateway(securities=default_securities()[:1])
    listed = [Security("HK.00700", "listed"),
              Security("HK.\u817e\u8baf", "not ASCII"), Security(Code("US.ODD"), "subclass")]
    table = position_table([{"code": f"row{i}", "stock_name": f"N{i}"} for i in range(len(codes))])
    table["code"] = arrow_layouts()[layout](codes)
    column, names = table["code"], table["stock_name"]

    def expected():
        found = [gateway.get_security(column[r]) for r in range(len(codes))]
        return [s if s is not None else Security(column[r], names[r]) for r, s in enumerate(found)]

    def got():  # the Hong Kong account's table, then the US account's, empty
        broker.queue("position_list_query", (RET_OK, table), (RET_OK, position_table([])))
        return [p.security for p in gateway.get_all_broker_positions()]
    gateway.securities = default_securities()[:1] + listed
    outcome_got, outcome_expected = outcome(got), outcome(expected)
    assert outcome_got == outcome_expected
    if isinstance(outcome_expected, list):
        assert [type(s) for s in outcome_got] == [type(s) for s in outcome_expected]
        assert all(g is e for g, e in zip(outcome_got, outcome_expected) if e in listed)


def relabelled(table, labels):
    table = table.copy()
    table.index = labels
    return table


def read_positions(gateway, broker):
    table = relabelled(position_table([{"code": "US.TSLA", "qty": 1.0},
                                       {"code": "US.NVDA", "qty": 2.0}]), [1, 0])
    # The default securities trade in two paper accounts, each queried once; the second is empty.
    broker.queue("position_list_query", (RET_OK, table), (RET_OK, position_table([])))
    return [(p.security.code, p.quantity) for p in gateway.get_all_broker_positions()], \
        [("US.TSLA", 1.0), ("US.NVDA", 2.0)]


def read_recent_bar(gateway, broker):
    broker.queue("get_cur_kline", (RET_OK, relabelled(kline_table([{"close": 9.5}]), [5])))
    return gateway.get_recent_bar(gateway.securities[0]).close, 9.5


def read_capital(gateway, broker):
    table = pd.concat([capital_table(capital_in_big=1.0), capital_table(capital_in_big=2.0)])
    broker.queue("get_capital_distribution", (RET_OK, relabelled(table, [1, 0])))
    return gateway.get_recent_capital_distribution(gateway.securities[0]).capital_in_big, 1.0


def read_order_id(gateway, broker):
    table = pd.concat([place_order_result("first"), place_order_result("second")])
    broker.queue("place_order", (RET_OK, relabelled(table, [1, 0])))
    order = Order(gateway.securities[1], 1.0, 1, Direction.LONG, order_type=OrderType.LIMIT)
    return gateway.place_order(order), "first"


@pytest.mark.parametrize("read", [read_positions, read_recent_bar, read_capital, read_order_id])
def test_every_answer_is_read_from_its_rows_in_order(gateway, broker, read):
    got, expected = read(gateway, broker)
    assert got == expected


@pytest.mark.parametrize("column_of", [
    lambda values: dict(zip([1, 0], values)),                   # a dict: in insertion order
    lambda values: pd.Series(values, index=["b", "a"]),         # a Series: by iloc
    lambda values: tuple(values),
    lambda values: np.array(values, dtype=object),
])
def test_columns_of_any_kind_are_read_by_position(read_row0, column_of):
    table = {"update_time": column_of(["2024-01-02 09:31:00", "2024-01-02 09:32:00"])}
    table.update({name: column_of([np.float64(i), np.float64(-i)])
                  for i, name in enumerate(FIELDS)})
    assert read_row0(table) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
