"""Benchmarks of the gateway's hot paths against a pure-Python gateway and the floor.

For each path it prints the time per call of (a) the compiled module, (b) the same method written
in plain Python with idiomatic pandas (bench/python_gateway.py), and (c) the floor: only the
framework work the method cannot avoid (record construction, try_parsing_datetime, store puts,
the host's clock) on values read the cheapest correct generic way from Python (bench/
table_reads.py), with a dict standing in for the security lookup. All three get the same inputs:
for every call a new table, built the way the client builds it just before it hands the table
over, so pandas' lazily built lookups start cold and the table's memory is warm, as in a real
push. Only the call is timed. Each figure is the median over repeated runs (the three variants
interleaved, after a warm-up run, the collector off while timing) of the mean time per call
(the slowest tenth of the calls, those another process took the core from, left out), less the
timing loop's own cost; all figures come from one run.

A breakdown follows: the floor split into its reads and its framework work, the gateway work the
method must do besides (get_security's linear scans, a history window's dates), and what the
compiled and the Python gateways spend beyond the floor; then the largest history request per
bar. Last, memory: growth of resident memory, of the C heap in use, of Python's allocator blocks
and of objects over many pushes of each kind, each kind in a fresh interpreter.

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
    HISTORY_TARGET, Gateways, case_deal, case_history, case_order, case_orderbook,
    case_place_order, case_positions, case_quote, text_world, with_python_strings)
from memory import MEMORY_KINDS, memory_child, memory_run, print_orders_run  # noqa: E402
from timing import fmt_time, interleaved, loop_cost  # noqa: E402

ARROW_TARGET = 1.15                              # ours on Arrow text / ours on Python strings


def measure(case, repeats, overhead, arrow):
    """The figures of a case; with Arrow text, also "ours_py": ours on the same tables laid out
    with Python strings, and "ours_churn": the same after an Arrow table was built, interleaved
    with the rest."""
    makers = getattr(case, "makers", {})
    reset = case.reset

    def variant(name, call):
        return call, makers.get(name, case.make), reset
    variants = {"ours": variant("ours", case.ours), "python": variant("python", case.python),
                "floor": variant("floor", case.floor)}
    if arrow:
        make = makers.get("ours", case.make)
        variants["ours_py"] = (case.ours, with_python_strings(make), reset)
        variants["ours_churn"] = (case.ours, with_python_strings(make, after_arrow=True), reset)
    figures = interleaved(variants, case.number, repeats, overhead)
    # The floor's halves: the reads on fresh inputs, the work on values read beforehand.
    halves = interleaved({"reads": (case.read, case.make, reset),
                          "work": (case.work, lambda: case.read(case.make()), reset)},
                         case.number, max(1, repeats // 2), overhead)
    figures.update(halves)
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
    cases = [
        case_quote(gateways, calls),
        case_orderbook(gateways, calls),
        case_order(gateways, calls),
        case_deal(gateways, calls),
        case_positions(gateways, max(1, calls // 20)),
        case_place_order(gateways, calls),
    ]
    for periods in history_sizes:
        big = periods >= 20000
        cases.append(case_history(gateways, periods, 1 if big or args.quick else 5,
                                  *((HISTORY_TARGET,) if big else ())))
    if args.only:
        cases = [case for case in cases if args.only in case.name]

    overhead = loop_cost()
    results = []
    world, arrow = text_world()
    print(world)
    if arrow:
        print("py-str: ours on the same tables with Python strings (pandas' python string "
              "storage, the layout without pyarrow), timed in the same rounds")
        print("churn: ours on Python-string tables built right after the same tables with Arrow "
              "text: what building an Arrow table costs the call that follows it")
    print()
    if args.quick:
        print("quick run: sizes too small for the figures to mean anything; targets not judged")
    print(f"{'path':34} {'ours':>12} {'python':>12} {'floor':>12} {'ours/floor':>11} "
          f"{'python/ours':>12} {'ours/py-str':>12}  targets")
    missed = []
    for case in cases:
        figures = measure(case, repeats, overhead, arrow)
        results.append((case, figures))
        ratio, speedup = figures["ours"] / figures["floor"], figures["python"] / figures["ours"]
        versus = figures["ours"] / figures["ours_py"] if arrow else None
        verdicts = []
        if case.target is not None and not args.quick:
            ok, verdict = judge(case.target, case.speedup, ratio, speedup,
                                figures["python"] / figures["floor"])
            verdicts.append(verdict)
            if not ok:
                missed.append(case.name)
        if arrow and not args.quick:
            ok = versus <= ARROW_TARGET
            verdicts.append(f"<= {ARROW_TARGET} x py-str: " + ("met" if ok else "MISSED"))
            if not ok:
                missed.append(case.name + " on Arrow text")
        print(f"{case.name:34} {fmt_time(figures['ours'])} {fmt_time(figures['python'])} "
              f"{fmt_time(figures['floor'])} {ratio:11.2f} {speedup:12.1f} "
              + (f"{versus:12.2f}" if arrow else f"{'-':>12}") + "  " + "; ".join(verdicts),
              flush=True)

    print("\nbreakdown per unit: floor = reads + framework work (each measured apart); "
          "mandated = the gateway's own required work besides (get_security scans, window dates); "
          "what each gateway spends beyond the floor; python/floor bounds the speed-up any "
          "implementation can have" + ("; ours on Arrow text beyond ours on Python strings = "
                                       "churn (the Arrow table's building slowing the call after "
                                       "it) + reads (reading Arrow text)" if arrow else ""))
    print(f"{'path':34} {'unit':>5} {'reads':>12} {'framework':>12} {'floor':>12} "
          f"{'mandated':>12} {'ours-floor':>12} {'python-floor':>13} {'python/floor':>13} "
          f"{'ours-py-str':>12} {'= churn':>12} {'+ reads':>12}")
    for case, f in results:
        unit, n = case.per
        mandated = fmt_time(f["mandated"] / n) if "mandated" in f else f"{'-':>12}"
        versus = " ".join(
            fmt_time(d / n) for d in (f["ours"] - f["ours_py"], f["ours_churn"] - f["ours_py"],
                                      f["ours"] - f["ours_churn"])
        ) if arrow else " ".join([f"{'-':>12}"] * 3)
        print(f"{case.name:34} {unit:>5} {fmt_time(f['reads'] / n)} {fmt_time(f['work'] / n)} "
              f"{fmt_time(f['floor'] / n)} {mandated} {fmt_time((f['ours'] - f['floor']) / n)} "
              f"{fmt_time((f['python'] - f['floor']) / n)}  {f['python'] / f['floor']:12.1f} "
              f"{versus}")

    history = [(case, f) for case, f in results if "parse" in f]
    if history:
        case, f = history[-1]
        n = case.per[1]
        print(f"\n{case.name} per bar: what the framework costs, what each gateway adds")
        rows = [
            ("framework: try_parsing_datetime", f["parse"]),
            ("framework: Bar(...)", f["record"]),
            ("reads, the cheapest (6 cells)", f["reads"]),
            ("floor (all of the above)", f["floor"]),
            ("ours", f["ours"]),
            ("  ours - floor", f["ours"] - f["floor"]),
            ("python (iterrows)", f["python"]),
            ("  python - floor", f["python"] - f["floor"]),
            ("python over column arrays", f["python_arrays"]),
            ("  python over column arrays - floor", f["python_arrays"] - f["floor"]),
        ]
        for label, seconds in rows:
            print(f"  {label:40} {fmt_time(seconds / n)}")
        print(f"  no implementation doing the framework's work is more than "
              f"{f['python'] / f['floor']:.1f} x faster than python (iterrows), "
              f"{f['python_arrays'] / f['floor']:.1f} x than python over column arrays")

    if pushes:
        print(f"\nmemory over {pushes:,} pushes of each kind (after 1000), each kind in a fresh "
              "interpreter: growth from start to end [over the second half]")
        print(f"{'kind':34} {'RSS':>20} {'C heap in use':>20} {'Python blocks':>18} "
              f"{'objects':>14}  targets")
        for name, start, middle, end in memory_run(pushes):
            grown = [e - s if s >= 0 else None for s, e in zip(start, end)]
            late = [e - m if m >= 0 else None for m, e in zip(middle, end)]
            ok = grown[0] < 1024 and grown[3] <= 0
            if not ok and not args.quick:
                missed.append(name + " memory")

            def pair(total, second, scale=1, unit=""):
                if total is None:
                    return "n/a"
                return f"{total / scale:.0f}{unit} [{second / scale:.0f}{unit}]"
            # A quick run is too short to judge growth (and a sanitizer build keeps freed memory).
            verdict = "" if args.quick else ("RSS < 1 MiB, no object growth: "
                                             + ("met" if ok else "MISSED"))
            print(f"{name:34} {pair(grown[0], late[0], 1, ' KiB'):>20} "
                  f"{pair(grown[1], late[1], 1024, ' KiB'):>20} {pair(grown[2], late[2]):>18} "
                  f"{pair(grown[3], late[3]):>14}  " + verdict)
    orders = args.orders
    if orders is None:
        orders = 3000 if args.quick else (1_000_000 if os.environ.get("ORDERS_RUN_LONG") else 20_000)
    if orders:
        print_orders_run(orders)
    gateways.close()
    if missed:
        print("\nmissed: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
