"""Runs the test suite in several environments side by side, each in a copy of the source tree
with a virtual environment of its own, and fails when any of them fails.

    python3 tools/matrix.py [--jobs N] [--keep] [--environments FILE] [NAME ...]

The environments are the lines of .ci/environments: a name, a Python (a version such as 3.10,
found on PATH or among pyenv's versions, or a command such as python3), then extra pip
requirements installed together with the test extra. Each environment runs the README's test
command, with its Python in place of python3 and its requirements beside ".[test]". Every
environment's output goes to a log of its own, shown whole when it ends; the last line adds up
the tests of all of them and names the environments that failed, an environment that failed
before any test did (its build, say) counting as one failure.
"""
import argparse
import concurrent.futures
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENVIRONMENTS = ROOT / ".ci" / "environments"
LOGS = ROOT / "build" / "matrix-logs"
# The README's test command, as a user types it; every environment runs it.
TEST_COMMAND = re.compile(r"^    (python3 -m venv \.venv && \.venv/bin/pip install \"\.\[test\]\" "
                          r"&& \.venv/bin/python -m pytest)$", re.M)
SUMMARY = re.compile(r"^=* ?(\d+ (?:passed|failed|skipped|errors?)\b.*) in [\d.]+s", re.M)


def readme_test_command():
    found = TEST_COMMAND.findall((ROOT / "README.md").read_text())
    if len(found) != 1:
        sys.exit("tools/matrix.py: the README has no single test command "
                 "(python3 -m venv .venv && .venv/bin/pip install \".[test]\" && ...)")
    return found[0]


def read_environments(path=ENVIRONMENTS):
    """[(name, python, [requirement, ...])] from the lines of `path` (# starts a comment)."""
    envs = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        fields = line.partition("#")[0].split()
        if not fields:
            continue
        if len(fields) < 2:
            sys.exit(f"{path}:{number}: a name and a Python are needed")
        envs.append((fields[0], fields[1], fields[2:]))
    names = [name for name, _, _ in envs]
    if len(set(names)) != len(names):
        sys.exit(f"{path}: names must differ: {' '.join(names)}")
    return envs


def version_of(python):
    """(major, minor) of a working CPython interpreter, or None."""
    try:
        done = subprocess.run([python, "-c", "import sys, platform; print(platform."
                               "python_implementation(), *sys.version_info[:2])"],
                              capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    fields = done.stdout.split()
    if done.returncode or len(fields) != 3 or fields[0] != "CPython":
        return None
    return int(fields[1]), int(fields[2])


def pyenv_root():
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    return pathlib.Path(root or pathlib.Path.home() / ".pyenv")


def interpreters():
    """{(major, minor): path} of every CPython on the machine: on PATH as python3 and python3.N,
    and pyenv's versions (the newest patch release of each)."""
    found = {}
    candidates = [shutil.which("python3")]
    candidates += [shutil.which(f"python3.{minor}") for minor in range(8, 30)]
    candidates += sorted((pyenv_root() / "versions").glob("3.*/bin/python3"),
                         key=lambda p: [int(n) for n in re.findall(r"\d+", p.parent.parent.name)])
    for candidate in filter(None, candidates):
        version = version_of(str(candidate))
        if version:
            found[version] = str(candidate)   # later candidates are newer patch releases
    return dict(sorted(found.items()))


def supported(version):
    """Whether the project's requires-python admits (major, minor)."""
    text = (ROOT / "pyproject.toml").read_text()
    least = re.search(r'^requires-python = ">=(\d+)\.(\d+)"', text, re.M)
    return version >= (int(least[1]), int(least[2]))


def resolve(python):
    """The interpreter an environment names: a command, or a version such as 3.10."""
    if not re.fullmatch(r"\d+\.\d+", python):
        return shutil.which(python)
    return interpreters().get(tuple(int(n) for n in python.split(".")))


def copy_tree(target):
    """The project's files (tracked, and new ones not ignored) copied to `target`."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, check=True).stdout.split(b"\0")
    for name in filter(None, (os.fsdecode(n) for n in listed)):
        source = ROOT / name
        if source.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / name)


def environment_command(command, python, interpreter, requirements):
    """The test command for one environment: its interpreter makes the venv (python3 runs the
    command exactly as typed) and its requirements are installed with the test extra."""
    if python != "python3":
        command = command.replace("python3 -m venv", f"{shlex.quote(interpreter)} -m venv", 1)
    extra = "".join(" " + shlex.quote(r) for r in requirements)
    return command.replace('".[test]"', '".[test]"' + extra, 1)


def run_environment(name, python, requirements, command, keep, workers=1):
    """Runs the test command in a fresh copy of the tree, its build and suite on `workers` cores;
    returns (ok, seconds, log text)."""
    started = time.monotonic()
    log = [f"== {name}: {python} {' '.join(requirements)}".rstrip()]
    interpreter = resolve(python)
    if interpreter is None:
        return False, 0.0, "\n".join(log + [f"no Python {python} on this machine"]) + "\n"
    command = environment_command(command, python, interpreter, requirements)
    command += (" && .venv/bin/python -c 'import sys, numpy, pandas; print(\"python\", "
                "sys.version.split()[0], \"numpy\", numpy.__version__, \"pandas\", "
                "pandas.__version__)'")
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"matrix-{name}-"))
    try:
        copy_tree(work)
        log.append(f"$ {command}")
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
        # CI builds with warnings as errors; a user's build (another compiler) does not.
        env["SKBUILD_CMAKE_DEFINE"] = "GATEWAYS_WERROR=ON"
        # The build's compilers and the suite's workers share the cores with the environments
        # running beside it: a compiler per core in every environment at once would need more
        # memory than the machine has.
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(workers))
        env.setdefault("PYTEST_XDIST_AUTO_NUM_WORKERS", str(workers))
        done = subprocess.run(["bash", "-c", command], cwd=work, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        log.append(done.stdout.rstrip("\n"))
        ok = done.returncode == 0
        log.append(f"== {name}: {'passed' if ok else f'FAILED (exit {done.returncode})'} in "
                   f"{time.monotonic() - started:.0f} s")
    finally:
        if keep:
            log.append(f"== {name}: tree kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return ok, time.monotonic() - started, "\n".join(log) + "\n"


def tally(logs):
    """Tests passed, failed and skipped over the closing pytest lines of all logs."""
    totals = {"passed": 0, "failed": 0, "skipped": 0, "error": 0}
    for text in logs:
        for summary in SUMMARY.findall(text)[-1:]:
            for count, word in re.findall(r"(\d+) (passed|failed|skipped|errors?)", summary):
                totals[word.rstrip("s") if word.startswith("error") else word] += int(count)
    return totals


def run_all(jobs_for, envs, jobs, keep=False, what="environments"):
    """Runs jobs_for(env) -> (ok, seconds, log) for every env, `jobs` at a time, printing each
    log as it ends; returns the exit status. The last line adds up the tests, and counts as a
    failure every env that failed without a failed test (a build that broke, say)."""
    started = time.monotonic()
    LOGS.mkdir(parents=True, exist_ok=True)
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(jobs_for, env): env[0] for env in envs}
        for future in concurrent.futures.as_completed(futures):
            name = futures[future]
            ok, seconds, log = future.result()
            (LOGS / f"{name}.log").write_text(log)
            results[name] = (ok, seconds, log)
            print(log, flush=True)
    print(f"{what} ({jobs} at a time, {time.monotonic() - started:.0f} s in all):")
    for name in (env[0] for env in envs):
        ok, seconds, _ = results[name]
        print(f"  {name:16} {'passed' if ok else 'FAILED'} in {seconds:.0f} s")
    totals = tally(log for _, _, log in results.values())
    failed = totals["failed"] + totals["error"]
    broken = [name for name in (env[0] for env in envs) if not results[name][0]]
    for name in broken:   # no failed test in its log: the env itself failed
        own = tally([results[name][2]])
        failed += 0 if own["failed"] + own["error"] else 1
    skipped = f", {totals['skipped']} skipped" if totals["skipped"] else ""
    failures = f"; {what} failed: {' '.join(broken)}" if broken else ""
    print(f"total: {totals['passed']} passed, {failed} failed{skipped}{failures}")
    return 1 if broken else 0


def usable_cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def default_jobs(count):
    """Environments at a time: each build and suite keeps about four cores busy."""
    return max(1, min(count, usable_cores() // 4))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help="only these environments")
    parser.add_argument("--jobs", type=int, default=None, help="environments at a time")
    parser.add_argument("--keep", action="store_true", help="keep each environment's tree")
    parser.add_argument("--environments", type=pathlib.Path, default=ENVIRONMENTS, metavar="FILE",
                        help="the list of environments (default .ci/environments)")
    args = parser.parse_args(argv)
    envs = read_environments(args.environments)
    unknown = set(args.names) - {name for name, _, _ in envs}
    if unknown:
        parser.error(f"no such environment: {' '.join(sorted(unknown))}")
    envs = [env for env in envs if not args.names or env[0] in args.names]
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    command = readme_test_command()
    jobs = args.jobs or default_jobs(len(envs))
    workers = max(1, usable_cores() // jobs)
    return run_all(lambda env: run_environment(*env, command, args.keep, workers), envs, jobs,
                   args.keep)


if __name__ == "__main__":
    sys.exit(main())
