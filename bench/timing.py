"""The timing harness of the benchmarks: mean time per call of a variant, cold inputs made
outside the timing, the collector off, variants interleaved in rotating rounds."""
import contextlib
import gc
import io
import statistics
import time

# A full collection before every timed run, so that no run pays for another's garbage; a quick
# run skips it (one collection costs more than a quick run's calls).
COLLECT_BEFORE_RUNS = True


def timed_mean(call, make, number):
    """Mean seconds of call(make()) over `number` calls, timing only the calls, collector off.
    The slowest tenth of the calls is left out: on a shared machine those are the calls another
    process took the core from."""
    clock = time.perf_counter
    times = []
    if COLLECT_BEFORE_RUNS:
        gc.collect()
    gc.disable()
    try:
        for _ in range(number):
            argument = make()
            start = clock()
            call(argument)
            times.append(clock() - start)
    finally:
        gc.enable()
    times.sort()
    kept = times[:max(1, number - number // 10)]
    return sum(kept) / len(kept)


def _noop(argument):
    pass


def loop_cost(number=2000, repeats=5):
    """What timed_mean measures for a call doing nothing: subtracted from every figure."""
    return statistics.median(timed_mean(_noop, lambda: None, number) for _ in range(repeats))


def interleaved(variants, number, repeats, overhead):
    """Median mean time per call of each (call, make, reset) variant; one warm-up run each, then
    `repeats` rounds running every variant once, in a rotating order."""
    names = list(variants)
    runs = {name: [] for name in names}
    for round_ in range(repeats + 1):
        order = names[round_ % len(names):] + names[:round_ % len(names)]
        for name in order:
            call, make, reset = variants[name]
            if reset:
                reset()
            with contextlib.redirect_stdout(io.StringIO()):
                mean = timed_mean(call, make, number)
            if round_:
                runs[name].append(mean)
    return {name: max(statistics.median(times) - overhead, 1e-9) for name, times in runs.items()}


def fmt_time(seconds, width=10):
    """seconds in ms or us, right-aligned in `width` columns."""
    if abs(seconds) >= 1e-3:
        return f"{seconds * 1e3:{width - 3}.2f} ms"
    return f"{seconds * 1e6:{width - 3}.2f} us"
