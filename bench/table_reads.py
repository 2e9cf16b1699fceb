"""The cheapest correct table reads: ways of reading cells of the client's DataFrames, timed,
and checked against the meaning the gateway keeps, `table[column][row]` (value and type).

Two reading patterns, each on a new table per call (built the client's way just before it, so
pandas' lazily built lookups start cold, as in a real push):
  push       the five cells process_order reads from a one-row order push (25 columns)
  positions  five columns of a 200-row position table, every row (1000 cells)
"same" tells whether the candidate gives, for every cell of the order, deal and position tables
(float64, int64, bool, str and "N/A" columns), exactly what table[column][row] gives; where it
does not, the types it gives instead.

    python bench/table_reads.py [--quick]
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"  # before numpy loads; see run.py

import argparse  # noqa: E402
import sys  # noqa: E402

import run  # noqa: E402, F401 - puts the stand-ins and the tests' builders on the path
import builders  # noqa: E402
from cases import items_of  # noqa: E402
from timing import interleaved, loop_cost  # noqa: E402

PUSH_COLUMNS = ("order_id", "dealt_qty", "updated_time", "dealt_avg_price", "order_status")
POSITION_COLUMNS = ("code", "stock_name", "position_side", "cost_price", "qty")
POSITION_ROWS = [{"code": f"HK.{700 + i % 40:05d}", "stock_name": f"S{i}", "qty": 100.0 * i,
                  "cost_price": 10.0 + i, "position_side": "LONG" if i % 2 else "SHORT"}
                 for i in range(200)]


def unwrap(array):
    """A pandas StringArray's object ndarray (its str items are the array's own), Arrow text as a
    list of its items, else the array (cases.items_of)."""
    return items_of(array)


def names_position(table):
    """Column positions from the list of names: no hash table of names is built. A name found
    other than once is left to the table (here: a KeyError)."""
    names = list(items_of(table.columns._values))

    def position(name):
        if names.count(name) != 1:
            raise KeyError(name)
        return names.index(name)
    return position


# Each candidate: (name, reader, note). reader(table) gives cell(column, row); readers that can
# fetch a column once give column(name) -> indexable and are marked by a "columns" key.
def candidates():
    def generic(t):
        return lambda c, r: t[c][r]

    def at(t):
        return lambda c, r: t.at[r, c]

    def loc(t):
        return lambda c, r: t.loc[r, c]

    def iat(t):
        get_loc = t.columns.get_loc
        return lambda c, r: t.iat[r, get_loc(c)]

    def get_value(t):
        return lambda c, r: t._get_value(r, c)

    def to_numpy(t):
        return {"columns": lambda c: t[c].to_numpy()}

    def values(t):
        return {"columns": lambda c: t[c].values}

    def array(t):
        return {"columns": lambda c: t[c].array}

    def iget(t):
        get_loc, iget_values = t.columns.get_loc, t._mgr.iget_values
        return {"columns": lambda c: iget_values(get_loc(c))}

    def iget_names(t):
        position, iget_values = names_position(t), t._mgr.iget_values
        return {"columns": lambda c: iget_values(position(c))}

    def iget_unwrapped(t):
        get_loc, iget_values = t.columns.get_loc, t._mgr.iget_values
        return {"columns": lambda c: unwrap(iget_values(get_loc(c)))}

    def iget_names_unwrapped(t):
        position, iget_values = names_position(t), t._mgr.iget_values
        return {"columns": lambda c: unwrap(iget_values(position(c)))}

    def iloc_row(t):
        rows = {}

        def cell(c, r):
            if r not in rows:
                rows[r] = t.iloc[r]
            return rows[r][c]
        return cell

    def frame_values(t):
        v, get_loc = t.values, t.columns.get_loc
        return lambda c, r: v[r, get_loc(c)]

    def tolist(t):
        return {"columns": lambda c: t[c].tolist()}

    def iterrows(t):
        rows = [row for _, row in t.iterrows()]
        return lambda c, r: rows[r][c]

    def itertuples(t):
        rows = list(t.itertuples(index=False))
        return lambda c, r: getattr(rows[r], c)

    def records(t):
        rows = t.to_dict("records")
        return lambda c, r: rows[r][c]

    return [
        ("table[column][row]", generic, "the meaning kept"),
        ("df.at[row, column]", at, ""),
        ("df.loc[row, column]", loc, ""),
        ("df.iat[row, get_loc(column)]", iat, ""),
        ("df._get_value(row, column)", get_value, "private"),
        ("df[column].to_numpy()[row]", to_numpy, ""),
        ("df[column].values[row]", values, ""),
        ("df[column].array[row]", array, ""),
        ("_mgr.iget_values(get_loc(c))[row]", iget, "private"),
        ("  same, position from names list", iget_names, "private"),
        ("  same, string items direct", iget_unwrapped, "private"),
        ("  both", iget_names_unwrapped, "private; the floor's reads in run.py"),
        ("df.iloc[row][column]", iloc_row, "one row Series per row"),
        ("df.values[row, get_loc(column)]", frame_values, ""),
        ("df[column].tolist()[row]", tolist, ""),
        ("df.iterrows()", iterrows, ""),
        ("df.itertuples()", itertuples, ""),
        ("df.to_dict('records')", records, ""),
    ]


def cell_reader(reader, table):
    made = reader(table)
    if isinstance(made, dict):
        columns, cache = made["columns"], {}

        def cell(c, r):
            if c not in cache:
                cache[c] = columns(c)
            return cache[c][r]
        return cell
    return made


def type_name(value):
    kind = type(value)
    return kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"


def check(reader):
    """'yes', or the types given where table[column][row] gives others."""
    differing = set()
    tables = [builders.order_push(), builders.deal_push(),
              builders.position_table(POSITION_ROWS[:3] + [{"cost_price": "N/A"}])]
    for table in tables:
        cell = cell_reader(reader, table)
        for column in table.columns:
            for row in range(len(table.index)):
                got, expected = cell(column, row), table[column][row]
                if not builders.same(got, expected):
                    differing.add(f"{type_name(got)} for {type_name(expected)}")
    return "yes" if not differing else "no: " + ", ".join(sorted(differing))


def pattern_calls(reader):
    """The two reading patterns as calls of a fresh table."""
    def push(table):
        cell = cell_reader(reader, table)
        for column in PUSH_COLUMNS:
            cell(column, 0)

    def positions(table):
        made = reader(table)
        if isinstance(made, dict):
            columns = [made["columns"](c) for c in POSITION_COLUMNS]
            for row in range(len(table.index)):
                for column in columns:
                    column[row]
        else:
            for row in range(len(table.index)):
                for column in POSITION_COLUMNS:
                    made(column, row)
    return push, positions


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, for a smoke run")
    args = parser.parse_args(argv)
    calls, repeats = (2, 1) if args.quick else (200, 7)
    overhead = loop_cost()

    def push_table():
        return builders.order_push(order_status="FILLED_ALL", dealt_qty=100.0)

    def position_table():
        return builders.position_table(POSITION_ROWS)

    print(f"{'candidate':36} {'push, 5 cells':>14} {'per cell':>9} {'positions':>11} "
          f"{'per cell':>9}  same as table[column][row]")
    for name, reader, note in candidates():
        push, positions = pattern_calls(reader)
        t_push = interleaved({"push": (push, push_table, None)}, calls, repeats, overhead)["push"]
        t_rows = interleaved({"rows": (positions, position_table, None)},
                             max(1, calls // 20), repeats, overhead)["rows"]
        print(f"{name:36} {t_push * 1e6:11.2f} us {t_push / 5 * 1e6:6.2f} us "
              f"{t_rows * 1e3:8.2f} ms {t_rows / 1000 * 1e6:6.2f} us  {check(reader)}"
              + (f"  ({note})" if note else ""), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
