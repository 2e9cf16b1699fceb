"""Benchmarks of the gateway's hot paths against the framework's own work, the floor and a
pure-Python gateway.

For each path it prints the time per call of (a) the compiled module, (b) the framework's own
work alone for that path (record construction, try_parsing_datetime, store puts, the host's
clock) on values read beforehand, (c) the floor: that work plus the reads, on values read the
cheapest correct generic way from Python (bench/table_reads.py), with a dict standing in for the
security lookup, and (d) the same method written in plain Python with idiomatic pandas
(bench/python_gateway.py). All get the same inputs: for every call a new table, built the way
the client builds it just before it hands the table over, so pandas' lazily built lookups start
cold and the table's memory is warm, as in a real push. Only the call is timed. Each figure is
the median over repeated runs (the variants interleaved, after a warm-up run, the collector off
while timing) of the mean time per call (the slowest tenth of the calls, those another process
took the core from, left out), less the timing loop's own cost; all figures come from one run.

Then each path's targets, met or missed; a breakdown in which every row adds up (floor =
framework + reads, each gateway = framework + its own work); with Arrow text, what ours spends
beyond the same tables with Python strings (churn + reads) and how much of that is pandas' and
pyarrow's (the framework's own work slowed by an Arrow table, the least export of the text); the
largest history request per bar; last, memory: growth of resident memory, of the C heap in use,
of Python's allocator blocks and of objects over many pushes of each kind, each kind in a fresh
interpreter. The closing line is the verdict: every target met, or which missed. Every line fits
100 columns.

    python bench/run.py            # full run
    python bench/run.py --quick    # tiny sizes (the test suite's smoke run)

This file is the command and its report; the timing harness is in timing.py, the paths timed in
cases.py, the memory run in memory.py.
"""
import os

# numpy's BLAS threads spin on the two cores and disturb the timings; set before numpy loads.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import textwrap  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
for path in (ROOT / "standins", ROOT / "tests", ROOT / "bench"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

try:
    import pandas  # noqa: E402, F401 - the client stand-in builds its tables with it
except ModuleNotFoundError as missing:
    sys.exit(f"the benchmark needs {missing.name}: .venv/bin/pip install '.[demo]'")
import timing  # noqa: E402
from cases import (  # noqa: E402
    FRAMEWORK_TARGET, HISTORY_TARGET, Gateways, case_deal, case_history, case_order,
    case_orderbook, case_place_order, case_positions, case_quote, text_world,
    with_python_strings, after_fresh_table, arrow_exports)
from tarnvek_trader.core.constants import TradeMode  # noqa: E402
from memory import MEMORY_KINDS, memory_child, memory_run, print_orders_run  # noqa: E402
from timing import fmt_time, interleaved, loop_cost  # noqa: E402

ARROW_TARGET = 1.15                              # ours on Arrow text / ours on Python strings
WIDTH = 100                                      # the report's lines fit this many columns


def measure(case, repeats, overhead, arrow):
    """The figures of a case: "work", the framework's own work on values read beforehand, is
    timed in the same rounds as ours, so that their ratio is not that of two moments of a shared
    machine. With Arrow text, also "ours_py": ours on the same tables laid out with Python
    strings, and "ours_churn": the same after an Arrow table was built, interleaved with the
    rest; "work_arrow" and "work_py": the framework's own work right after a fresh table with
    Arrow text and with Python strings was built; "exports": the least any reader pays for the
    path's Arrow text."""
    makers = getattr(case, "makers", {})
    reset = case.reset

    def variant(name, call):
        return call, makers.get(name, case.make), reset
    variants = {"ours": variant("ours", case.ours), "python": variant("python", case.python),
                "floor": variant("floor", case.floor),
                "work": (case.work, lambda: case.read(case.make()), reset)}
    if arrow:
        make = makers.get("ours", case.make)
        variants["ours_py"] = (case.ours, with_python_strings(make), reset)
        variants["ours_churn"] = (case.ours, with_python_strings(make, after_arrow=True), reset)
        variants["work_arrow"] = (case.work, after_fresh_table(case, case.make), reset)
        variants["work_py"] = (case.work,
                               after_fresh_table(case, with_python_strings(case.make)), reset)
        variants["exports"] = (*arrow_exports(case), reset)
    figures = interleaved(variants, case.number, repeats, overhead)
    if case.mandated:
        figures.update(interleaved({"mandated": (case.mandated, lambda: None, None)},
                                   case.number, max(1, repeats // 2), overhead))
    extras = getattr(case, "extras", {})
    if extras:
        figures.update(interleaved(
            {name: (call, make, reset) for name, (call, make) in extras.items()},
            case.number, max(1, repeats // 2), overhead))
    return figures


def judge(target, speedup_target, ratio, speedup, bound):
    """(met, verdict text) of a path with its ours/floor ratio and python/ours speed-up; a path
    without a speed-up target is judged against the floor alone, its bound (python/floor) shown."""
    if speedup_target is None:
        ok = ratio <= target
        return ok, (f"<= {target} x floor: " + ("met" if ok else "MISSED")
                    + f" (python/floor {bound:.1f} bounds any speed-up)")
    ok = ratio <= target and speedup >= speedup_target
    return ok, (f"<= {target} x floor, >= {speedup_target} x python: "
                + ("met" if ok else "MISSED"))


def verdicts_of(case, figures, arrow):
    """[(met, text)] of every target of a path: against the floor (and the Python gateway), the
    framework's own work alone, and with Arrow text its cost on Python strings."""
    out = []
    ratio, speedup = figures["ours"] / figures["floor"], figures["python"] / figures["ours"]
    if case.target is not None:
        out.append(judge(case.target, case.speedup, ratio, speedup,
                         figures["python"] / figures["floor"]))
    if case.framework_target is not None:
        ok = figures["ours"] / figures["work"] <= case.framework_target
        out.append((ok, f"<= {case.framework_target} x framework: "
                        + ("met" if ok else "MISSED")))
    if arrow:
        ok = figures["ours"] / figures["ours_py"] <= ARROW_TARGET
        out.append((ok, f"<= {ARROW_TARGET} x py-str: " + ("met" if ok else "MISSED")))
    return out


def wrapped(text, indent="  "):
    return textwrap.fill(text, WIDTH, subsequent_indent=indent, break_on_hyphens=False)


def report_table(results, arrow):
    """The time per call of each path beside the framework's own work alone and the floor."""
    print(wrapped("framework: the framework's own work alone (records, try_parsing_datetime, "
                  "store puts) on values read beforehand; floor: that work plus the cheapest "
                  "generic reads; py/ours: the Python gateway's time over ours"
                  + ("; py-str: ours on the same tables with Python strings" if arrow else "")))
    print(f"{'path':34} {'ours':>10} {'framework':>10} {'ours/fw':>7} {'floor':>10} "
          f"{'ours/fl':>7} {'py/ours':>7} {'py-str':>7}")
    for case, f in results:
        versus = f"{f['ours'] / f['ours_py']:7.2f}" if arrow else f"{'-':>7}"
        print(f"{case.name:34} {fmt_time(f['ours'])} {fmt_time(f['work'])} "
              f"{f['ours'] / f['work']:7.2f} {fmt_time(f['floor'])} "
              f"{f['ours'] / f['floor']:7.2f} {f['python'] / f['ours']:7.1f} {versus}")


def report_breakdown(results, arrow):
    """Per unit: floor = framework + reads, ours = framework + ours' own work, python likewise;
    the reads and each gateway's own work are what is left of the whole once the framework's
    work is taken out, so every row adds up."""
    print(wrapped("breakdown per unit: floor = framework + reads; ours = framework + own (ours' "
                  "reads, lookups and checks); python = framework + python's own; mandated: the "
                  "part of any gateway's own work the path requires (get_security scans, window "
                  "dates)"))
    print(f"{'path':34} {'unit':>4} {'framework':>9} {'+ reads':>9} {'= floor':>9} "
          f"{'ours own':>9} {'py own':>9} {'mandated':>9}")
    for case, f in results:
        unit, n = case.per
        mandated = fmt_time(f["mandated"] / n, 9) if "mandated" in f else f"{'-':>9}"
        print(f"{case.name:34} {unit:>4} {fmt_time(f['work'] / n, 9)} "
              f"{fmt_time((f['floor'] - f['work']) / n, 9)} {fmt_time(f['floor'] / n, 9)} "
              f"{fmt_time((f['ours'] - f['work']) / n, 9)} "
              f"{fmt_time((f['python'] - f['work']) / n, 9)} {mandated}")
    if not arrow:
        return
    print("\n" + wrapped("Arrow text per call: ours - ours on Python strings = churn (building "
                         "the Arrow table slowing the call after it) + reads (reading Arrow "
                         "text)"))
    print(f"{'path':34} {'ours':>10} {'py-str':>10} {'ours-py-str':>12} {'= churn':>10} "
          f"{'+ reads':>10}")
    for case, f in results:
        print(f"{case.name:34} {fmt_time(f['ours'])} {fmt_time(f['ours_py'])} "
              f"{fmt_time(f['ours'] - f['ours_py'], 12)} "
              f"{fmt_time(f['ours_churn'] - f['ours_py'])} {fmt_time(f['ours'] - f['ours_churn'])}")
    print("\n" + wrapped(
        "Arrow text per call, the part that is pandas' and pyarrow's: fw churn = the framework's "
        "own work right after a fresh table with Arrow text less the same after one with Python "
        "strings (that work runs inside every gateway's call); exports = the least that reading "
        "the path's Arrow text costs any reader (per table one names comparison, per text column "
        "one C stream export, on a fresh table); ours' part = ours - py-str - fw churn - exports, "
        f"against the allowance of the py-str target ({ARROW_TARGET - 1:.2f} x py-str); "
        "ours/fw-fresh: ours over the framework's own work timed right after a fresh Arrow table, "
        "as it runs inside the call"))
    print(f"{'path':34} {'fw churn':>10} {'exports':>10} {'ours part':>10} {'allowance':>10} "
          f"{'ours/fw-fresh':>14}")
    for case, f in results:
        part = f["ours"] - f["ours_py"] - (f["work_arrow"] - f["work_py"]) - f["exports"]
        print(f"{case.name:34} {fmt_time(f['work_arrow'] - f['work_py'])} "
              f"{fmt_time(f['exports'])} {fmt_time(part)} "
              f"{fmt_time((ARROW_TARGET - 1) * f['ours_py'])} "
              f"{f['ours'] / f['work_arrow']:14.2f}")


def report_bars(results):
    """The largest history request per bar: the framework's two parts, the reads (what the floor
    holds besides them) and what each gateway adds to the floor."""
    history = [(case, f) for case, f in results if "parse" in f]
    if not history:
        return
    case, f = history[-1]
    n = case.per[1]
    print(f"\n{case.name} per bar: what the framework costs, what each gateway adds")
    rows = [
        ("framework: try_parsing_datetime", f["parse"]),
        ("framework: Bar(...)", f["record"]),
        ("reads, the cheapest (6 cells), and the rest", f["floor"] - f["parse"] - f["record"]),
        ("= floor", f["floor"]),
        ("ours = floor + ", f["ours"] - f["floor"]),
        ("python (iterrows) = floor + ", f["python"] - f["floor"]),
        ("python over column arrays = floor + ", f["python_arrays"] - f["floor"]),
    ]
    for label, seconds in rows:
        print(f"  {label:44} {fmt_time(seconds / n)}")
    print(wrapped(f"  no implementation doing the framework's work is more than "
                  f"{f['python'] / f['floor']:.1f} x faster than python (iterrows), "
                  f"{f['python_arrays'] / f['floor']:.1f} x than python over column arrays"))


def report_memory(pushes, quick, missed):
    print(wrapped(f"memory over {pushes:,} pushes of each kind (after 1000), each kind in a fresh "
                  "interpreter: growth from start to end [over the second half]; target: RSS "
                  "< 1 MiB and no object growth"))
    print(f"{'kind':20} {'RSS':>18} {'C heap in use':>18} {'Python blocks':>16} "
          f"{'objects':>14} {'target':>7}")
    for name, start, middle, end in memory_run(pushes):
        grown = [e - s if s >= 0 else None for s, e in zip(start, end)]
        late = [e - m if m >= 0 else None for m, e in zip(middle, end)]
        ok = grown[0] < 1024 and grown[3] <= 0
        if not ok and not quick:
            missed.append(name + " memory")

        def pair(total, second, scale=1, unit=""):
            if total is None:
                return "n/a"
            return f"{total / scale:.0f}{unit} [{second / scale:.0f}{unit}]"
        # A quick run is too short to judge growth (and a sanitizer build keeps freed memory).
        verdict = "-" if quick else ("met" if ok else "MISSED")
        print(f"{name:20} {pair(grown[0], late[0], 1, ' KiB'):>18} "
              f"{pair(grown[1], late[1], 1024, ' KiB'):>18} {pair(grown[2], late[2]):>16} "
              f"{pair(grown[3], late[3]):>14} {verdict:>7}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, for a smoke run")
    parser.add_argument("--repeats", type=int, default=None, help="timed runs per variant")
    parser.add_argument("--calls", type=int, default=None, help="calls per timed run of a push")
    parser.add_argument("--pushes", type=int, default=None,
                        help="pushes per kind in the memory run (0: none)")
    parser.add_argument("--orders", type=int, default=None,
                        help="orders placed and finished in the orders run (0: none; default "
                             "20 000, a million with ORDERS_RUN_LONG=1)")
    parser.add_argument("--only", default=None, help="only the paths whose name contains this")
    parser.add_argument("--memory-kind", choices=MEMORY_KINDS, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_kind:
        memory_child(args.memory_kind, args.pushes)
        return 0
    timing.COLLECT_BEFORE_RUNS = not args.quick
    repeats = args.repeats or (1 if args.quick else 11)
    pushes = args.pushes if args.pushes is not None else (200 if args.quick else 1_000_000)
    calls = args.calls or (3 if args.quick else 300)
    history_sizes = (1,) if args.quick else (1, 1000, 20000)

    gateways = Gateways()
    cases = [case_quote(gateways, calls), case_orderbook(gateways, calls)]
    for mode in (TradeMode.SIMULATE, TradeMode.LIVETRADE):
        cases += [case_order(gateways, calls, mode), case_deal(gateways, calls, mode)]
    cases += [case_positions(gateways, max(1, calls // 20)), case_place_order(gateways, calls)]
    for periods in history_sizes:
        # One bar is a push-sized call: as many calls as a push; longer requests fewer.
        if periods == 1:
            cases.append(case_history(gateways, 1, max(1, calls // 5),
                                      framework_target=FRAMEWORK_TARGET))
        elif periods >= 20000:
            cases.append(case_history(gateways, periods, 1, HISTORY_TARGET))
        else:
            cases.append(case_history(gateways, periods, 1 if args.quick else 5))
    if args.only:
        cases = [case for case in cases if args.only in case.name]

    overhead = loop_cost()
    world, arrow = text_world()
    for part in world.split("; "):  # the interpreter and packages, then the text layout
        print(wrapped(part))
    if arrow:
        print(wrapped("py-str: ours on the same tables with Python strings (pandas' python "
                      "string storage, the layout without pyarrow), timed in the same rounds"))
        print(wrapped("churn: ours on Python-string tables built right after the same tables "
                      "with Arrow text: what building an Arrow table costs the call that "
                      "follows it"))
    print()
    if args.quick:
        print("quick run: sizes too small for the figures to mean anything; targets not judged")
    results = [(case, measure(case, repeats, overhead, arrow)) for case in cases]
    report_table(results, arrow)

    missed = []
    if not args.quick:
        print("\ntargets")
        for case, f in results:
            verdicts = verdicts_of(case, f, arrow)
            missed += [f"{case.name}: {text.split(':')[0]}" for ok, text in verdicts if not ok]
            if verdicts:
                print(wrapped(f"{case.name:34} " + "; ".join(text for _, text in verdicts),
                              " " * 35))
    print()
    report_breakdown(results, arrow)
    report_bars(results)
    if pushes:
        print()
        report_memory(pushes, args.quick, missed)
    orders = args.orders
    if orders is None:
        orders = 3000 if args.quick else (1_000_000 if os.environ.get("ORDERS_RUN_LONG") else 20_000)
    if orders and not print_orders_run(orders, judged=not args.quick) and not args.quick:
        missed.append("orders run")
    gateways.close()
    print()
    if args.quick:
        print("verdict: quick run, no target judged")
    elif missed:
        print(wrapped(f"verdict: {len(missed)} target(s) MISSED: " + ", ".join(missed)))
    else:
        print("verdict: every target met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
