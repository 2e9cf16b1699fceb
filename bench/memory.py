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
