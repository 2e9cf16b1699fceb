"""The memory run: growth of resident memory, of the C heap in use, of Python's allocator
blocks and of objects over many pushes of each kind, each kind in an interpreter of its own
(run.py --memory-kind)."""
import array
import ctypes
import gc
import itertools
import json
import pathlib
import subprocess
import sys

import builders
from cases import PUSHED, PUSHED_CODE, Gateways, order_for

RUN = pathlib.Path(__file__).resolve().with_name("run.py")


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _heap_in_use():
    """Bytes the C heap (malloc) has handed out and not got back; None where unknown."""
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return lambda: None
    mallinfo2.restype = _MallInfo2
    return lambda: (lambda info: info.uordblks + info.hblkhd)(mallinfo2())


heap_in_use = _heap_in_use()


class DiscardingStore:
    """Deal store for the memory run: manufactured deals are data, not growth of ours."""

    def put(self, key, value):
        pass

    def get(self, key):
        return None


def snapshot(into, at):
    """Writes resident KiB, C heap bytes in use (-1: unknown), Python allocator blocks and objects
    into into[at:at + 4], an array, so that keeping them allocates no Python objects. Resident
    memory is read first: counting the objects allocates a list of them."""
    gc.collect()
    heap = heap_in_use()
    into[at:at + 4] = array.array("q", (status_kib("VmRSS"), -1 if heap is None else heap,
                                        sys.getallocatedblocks(), len(gc.get_objects())))


MEMORY_KINDS = ("process_quote", "process_orderbook", "process_order", "process_deal")


def memory_push(gateway, kind):
    """A call making one push of `kind` into the gateway, the same content every time, except
    that order pushes report a growing filled quantity, so that every one makes a deal."""
    gateway.deals = DiscardingStore()
    gateway.orders.put("77", order_for(PUSHED))
    if kind == "process_quote":
        content = builders.quote_push({"code": PUSHED_CODE})
    elif kind == "process_orderbook":
        levels = [(380.0 - i * 0.2, 1000 + i, 3 + i, {}) for i in range(10)]
        content = builders.orderbook_push(PUSHED_CODE, bids=levels, asks=levels)
    elif kind == "process_deal":
        content = builders.deal_push(order_id="77", code=PUSHED_CODE)
    else:
        content = builders.order_push(order_id="77", code=PUSHED_CODE, order_status="FILLED_PART",
                                      qty=1e15, dealt_qty=0.0, dealt_avg_price=380.0)
        dealt = content._mgr.iget_values(content.columns.get_loc("dealt_qty"))  # a view: written
        method, filled = gateway.process_order, itertools.count(100.0, 100.0)

        def push():
            dealt[0] = next(filled)
            method(content)
        return push
    method = getattr(gateway, kind)
    return lambda: method(content)


def memory_child(kind, pushes):
    """The memory run of one kind, in an interpreter of its own: after 1000 pushes and a few
    measurements to let the measuring settle, snapshots at the start, half way and the end."""
    gateways = Gateways()
    push = memory_push(gateways.make(), kind)
    points = array.array("q", bytes(8 * 12))
    for _ in range(1000):
        push()
    for _ in range(3):
        snapshot(points, 0)
    halves = (pushes // 2, pushes - pushes // 2)
    snapshot(points, 0)
    for _ in range(halves[0]):
        push()
    snapshot(points, 4)
    for _ in range(halves[1]):
        push()
    snapshot(points, 8)
    gateways.close()
    print(json.dumps([points[0:4].tolist(), points[4:8].tolist(), points[8:12].tolist()]))


def memory_run(pushes):
    """Each kind in a fresh interpreter: what earlier runs left in the allocators stays out."""
    results = []
    for kind in MEMORY_KINDS:
        done = subprocess.run([sys.executable, str(RUN), "--memory-kind", kind, "--pushes",
                               str(pushes)], capture_output=True, text=True, check=True)
        results.append((kind, *json.loads(done.stdout.splitlines()[-1])))
    return results


class FinishedOrderStore:
    """Order store for the orders run: holds an order until the run has finished it, so that the
    framework's own store (which keeps every order) is no growth of ours."""

    def __init__(self):
        self.held = {}

    def put(self, key, value):
        self.held[key] = value

    def get(self, key):
        return self.held.get(key)

    def drop(self, key):
        self.held.pop(key, None)


def orders_run(count):
    """Places and finishes `count` orders through one gateway (place_order, a partial fill and a
    final fill pushed, in the simulated trade mode so each fill makes a deal): memory at a tenth
    of the run and at its end, the records kept, and the longest call of each kind."""
    import time
    gateways = Gateways()
    gateway = gateways.make()
    gateway.deals = DiscardingStore()
    orders = gateway.orders = FinishedOrderStore()
    counter = itertools.count()

    def answer(_call):
        return 0, {"order_id": [str(next(counter))]}   # RET_OK and a one-row column mapping

    longest = {"place_order": 0.0, "process_order": 0.0}
    over_10_ms = 0
    points = array.array("q", bytes(8 * 8))
    clock = time.perf_counter
    place, process = gateway.place_order, gateway.process_order
    warm = max(count // 10, 1)
    for n in range(count):
        if n == warm:
            snapshot(points, 0)
        gateways.broker.queue("place_order", answer)
        order = order_for(PUSHED)
        start = clock()
        order_id = place(order)
        took = clock() - start
        over_10_ms += took > 0.01
        if took > longest["place_order"]:
            longest["place_order"] = took
        for dealt, status in ((100.0, "FILLED_PART"), (300.0, "FILLED_ALL")):
            push = {"order_id": [order_id], "dealt_qty": [dealt], "dealt_avg_price": [10.0],
                    "updated_time": ["2024-05-02 10:30:01"], "order_status": [status]}
            start = clock()
            process(push)
            took = clock() - start
            over_10_ms += took > 0.01
            if took > longest["process_order"]:
                longest["process_order"] = took
        orders.drop(order_id)
        gateways.broker.calls.clear()   # the stand-in records every call: not our growth
    snapshot(points, 4)
    records = gateway._order_record_count()
    gateways.close()
    return points[0:4].tolist(), points[4:8].tolist(), records, longest, over_10_ms


def print_orders_run(total, judged=True):
    """Prints the orders run; true when it met its target: resident memory grown by less than
    4 MiB from a tenth of the run to its end, and no call over 10 ms (told only when judged)."""
    start, end, kept, slowest, slow_calls = orders_run(total)
    print(f"\norders placed and finished: {total:,} (ORDERS_RUN_LONG=1: a million); records kept "
          f"at the end: {kept:,}")
    for label, at in (("at a tenth", start), ("at the end", end)):
        print(f"  {label:<11} resident {at[0] / 1024:8.1f} MiB  C heap {at[1] / 2**20:8.1f} MiB  "
              f"blocks {at[2]:>9,}  objects {at[3]:>9,}")
    print(f"  growth      resident {(end[0] - start[0]) / 1024:+.1f} MiB  "
          f"C heap {(end[1] - start[1]) / 2**20:+.1f} MiB  blocks {end[2] - start[2]:+,}  "
          f"objects {end[3] - start[3]:+,}")
    print("  longest call: " + ", ".join(f"{k} {v * 1e3:.2f} ms" for k, v in slowest.items())
          + f"; calls over 10 ms: {slow_calls} of {3 * total:,}")
    ok = end[0] - start[0] < 4096 and slow_calls == 0
    if judged:
        print("  target: resident growth < 4 MiB and no call over 10 ms: "
              + ("met" if ok else "MISSED"))
    return ok
