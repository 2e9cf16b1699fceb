"""Builds a wheel for every supported CPython on the machine and runs the test suite against
each installed wheel, side by side as the cores allow.

    python3 tools/wheels.py [--jobs N]

For each Python (on PATH, or among pyenv's versions) that requires-python admits, it makes a
virtual environment under build/wheel-venvs/, builds the wheel into build/wheels/ with that
environment's pip, installs it with the test extra and runs the suite from the source tree
with nothing else on the module path, so the tests import the installed modules. No interpreter
it did not create is installed into. Each Python's output is shown whole when it ends; the exit
status is 1 when any build or suite failed, and the last line counts a wheel that failed before
any test did (its build, say) as a failure.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

from matrix import ROOT, default_jobs, interpreters, run_all, supported

WHEELS = ROOT / "build" / "wheels"
VENVS = ROOT / "build" / "wheel-venvs"
WHERE = ("import sys; sys.path.insert(0, 'standins'); "   # the stand-ins, as the tests do
         "from tarnvek_trader.gateways.futu import brokerlink; "
         "from tarnvek_trader.gateways.cqg import tariffcard; "
         "print('testing', brokerlink.__file__, tariffcard.__file__, sep='\\n  ')")


def build_and_test(name, python):
    started = time.monotonic()
    venv = VENVS / name
    shutil.rmtree(venv, ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    bin_ = venv / "bin"
    steps = [
        [python, "-m", "venv", str(venv)],
        [str(bin_ / "python"), "-m", "pip", "wheel", "--no-deps", "-w", str(WHEELS / name), "."],
        None,   # the install: the wheel's name is known once it is built
        [str(bin_ / "python"), "-c", WHERE],
        [str(bin_ / "python"), "-m", "pytest", "-p", "no:cacheprovider"],
    ]
    log = [f"== {name}: {python}"]
    ok = True
    for step in steps:
        if step is None:
            built = sorted((WHEELS / name).glob("*.whl"))
            step = [str(bin_ / "python"), "-m", "pip", "install", f"{built[-1]}[test]"]
        log.append("$ " + " ".join(step))
        done = subprocess.run(step, cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        log.append(done.stdout.rstrip("\n"))
        if done.returncode:
            ok = False
            log.append(f"== {name}: FAILED (exit {done.returncode})")
            break
    if ok:
        log.append(f"== {name}: passed in {time.monotonic() - started:.0f} s")
    return ok, time.monotonic() - started, "\n".join(log) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=None, help="Pythons at a time")
    args = parser.parse_args(argv)
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    found = [(f"cp{major}{minor}", path) for (major, minor), path in interpreters().items()
             if supported((major, minor))]
    if not found:
        sys.exit("tools/wheels.py: no supported CPython on this machine")
    for name, _ in found:
        shutil.rmtree(WHEELS / name, ignore_errors=True)
    return run_all(lambda env: build_and_test(*env), found,
                   args.jobs or default_jobs(len(found)), what="wheels")


if __name__ == "__main__":
    sys.exit(main())
