"""The benchmarks still run: the runner and the table-read candidates at tiny sizes, each in an
interpreter of its own (they set up numpy's threads before numpy loads). No timing is judged."""
import pathlib
import re
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"


def run_quick(script):
    done = subprocess.run([sys.executable, str(BENCH / script), "--quick"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stdout + done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def runner_output():
    return run_quick("run.py")


def test_runner_reports_every_path_with_its_breakdown_and_memory(runner_output):
    out = runner_output
    sections = {section.split(None, 1)[0]: section for section in out.split("\n\n")}
    table, breakdown, memory = sections["quick"], sections["breakdown"], sections["memory"]
    paths = ["process_quote", "process_orderbook (10 levels)", "process_order (SIMULATE fill)",
             "process_deal", "get_all_broker_positions (200)", "place_order (crypto)",
             "req_historical_bars (1 x 1Min)"]
    for section in (table, breakdown):
        for path in paths:
            assert any(line.startswith(path) for line in section.splitlines()), (path, section)
    for kind in ("process_quote", "process_orderbook", "process_order", "process_deal"):
        assert any(line.startswith(kind) and "KiB" in line for line in memory.splitlines()), kind
    assert "per bar" in sections["req_historical_bars"]
    assert "MISSED" not in out  # a quick run judges nothing


def test_runner_output_fits_100_columns_and_closes_with_a_verdict(runner_output):
    lines = runner_output.splitlines()
    assert max(map(len, lines)) <= 100, max(lines, key=len)
    assert lines[-1] == "verdict: quick run, no target judged"


@pytest.mark.parametrize("script", ["run.py", "catch_up.py"])
def test_without_pandas_a_benchmark_says_so_in_one_line(script):
    path = str(BENCH / script)
    hide = ("import runpy, sys; sys.modules['pandas'] = None; sys.argv = [sys.argv[1]]; "
            "runpy.run_path(sys.argv[0], run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", hide, path], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert (done.stdout, done.stderr) == (
        "", "the benchmark needs pandas: .venv/bin/pip install '.[demo]'\n")


def test_runner_tells_the_world_it_ran_in(runner_output):
    first = runner_output.split("\n\n", 1)[0]
    world = re.match(r"world: Python \S+, pandas \S+, numpy \S+, (pyarrow \S+|no pyarrow)\n"
                     r"text columns: .*\((\w+)", first)
    assert world, first
    # With Arrow text every path is also timed on the same tables with Python strings.
    assert ("py-str:" in first) == (world.group(2) == "ArrowStringArray"), first


@pytest.fixture(scope="module")
def read_verdicts():
    """Candidate name -> its verdict: whether it reads what table[column][row] reads."""
    verdicts = {}
    for line in run_quick("table_reads.py").splitlines()[1:]:
        found = re.fullmatch(r"\s*(.+?)\s+(?:\d+\.\d\d [um]s\s+){4}(yes|no: .+?)(?:  \(.*\))?", line)
        assert found, line  # four timings, then the verdict
        verdicts[found.group(1)] = found.group(2)
    return verdicts


@pytest.mark.parametrize("candidate, same", [
    ("table[column][row]", True),
    ("_mgr.iget_values(get_loc(c))[row]", True),
    ("df.at[row, column]", True),
    ("df.iterrows()", False),
    ("df[column].tolist()[row]", False),
])
def test_table_read_candidates_are_checked_against_the_meaning(read_verdicts, candidate, same):
    verdict = read_verdicts[candidate]
    if same:
        assert verdict == "yes"
    else:
        # Reads that turn numpy scalars into Python ones are told apart by the types they give.
        given = verdict.removeprefix("no: ").split(", ")
        assert {"float for numpy.float64", "int for numpy.int64"} <= set(given), verdict


@pytest.mark.parametrize("speedup_target, ratio, speedup, met, shown", [
    # A long history request: against the floor alone, its bound on any speed-up shown.
    (None, 1.04, 3.7, True, "<= 1.2 x floor: met (python/floor 3.8 bounds any speed-up)"),
    (None, 1.3, 3.0, False, "<= 1.2 x floor: MISSED (python/floor 3.8 bounds any speed-up)"),
    (1.5, 1.1, 1.4, False, "<= 1.2 x floor, >= 1.5 x python: MISSED"),
    (1.5, 1.1, 1.6, True, "<= 1.2 x floor, >= 1.5 x python: met"),
])
def test_runner_verdicts(speedup_target, ratio, speedup, met, shown):
    import importlib.util
    spec = importlib.util.spec_from_file_location("bench_run", BENCH / "run.py")
    run = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run)
    assert run.judge(1.2, speedup_target, ratio, speedup, 3.8) == (met, shown)


def test_catch_up_benchmark_counts_the_requests_of_a_round():
    out = run_quick("catch_up.py")
    lines = out.splitlines()
    assert max(map(len, lines)) <= 100, max(lines, key=len)
    assert lines[-1] == "verdict: quick run, no target judged"
    # Each round is split into the gateway's own work and the client's calls, which add up.
    for mode in ("SIMULATE", "LIVETRADE"):
        row = re.search(rf"^ +20 {mode} +([\d.]+) ms +([\d.]+) ms +([\d.]+) ms", out, re.M)
        assert row, f"no {mode} row of 20 orders in:\n" + "\n".join(lines[:6])
        whole, own, client = map(float, row.groups())
        assert abs(own + client - whole) <= 0.11, row.group(0)
    for cls_name, mode, total, queries, lists in (
            ("FutuGateway", "SIMULATE", 4, 2, 2), ("FutuGateway", "LIVETRADE", 6, 3, 3),
            ("FutuFuturesGateway", "SIMULATE", 4, 2, 2),
            ("FutuFuturesGateway", "LIVETRADE", 6, 3, 3),
            ("FutuCryptoGateway", "LIVETRADE", 6, 3, 3)):
        assert re.search(rf"^  {cls_name} +{mode} +{total}: {queries} queries \(.*\) and "
                         rf"{lists} account lists$", out, re.M), (cls_name, mode)
