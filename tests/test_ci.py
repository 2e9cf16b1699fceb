"""The CI matrix: its list of environments agrees with what the project declares, and a run
keeps each environment's output apart and fails when any environment fails."""
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import matrix  # noqa: E402


def declared():
    text = (ROOT / "pyproject.toml").read_text()
    python = re.search(r'^requires-python = ">=([\d.]+)"', text, re.M)[1]
    return python, set(re.findall(r'"pandas>=([\d.]+)"', text))


def test_oldest_environment_is_the_oldest_python_and_pandas_declared():
    python, pandas = declared()
    assert len(pandas) == 1   # the test and demo extras ask for the same pandas
    envs = {name: (py, reqs) for name, py, reqs in matrix.read_environments()}
    assert envs["oldest"] == (python, [f"pandas=={pandas.pop()}"])
    newest = tuple(int(n) for n in envs["newest"][0].split("."))
    assert newest > tuple(int(n) for n in python.split(".")) and envs["newest"][1] == []


@pytest.mark.parametrize("text, error", [
    ("lonely\n", "a name and a Python are needed"),
    ("a 3.10\na 3.13 pandas\n", "names must differ"),
])
def test_malformed_environment_lists_are_refused(tmp_path, text, error):
    (tmp_path / "envs").write_text(text)
    with pytest.raises(SystemExit, match=error):
        matrix.read_environments(tmp_path / "envs")


def test_environments_run_apart_and_any_failure_fails_the_run(capsys, monkeypatch, tmp_path):
    monkeypatch.setattr(matrix, "LOGS", tmp_path)
    outcomes = {"a": (True, "== a\n1 passed\n== 3 passed, 1 skipped in 0.50s ==\n"),
                "b": (False, "== b\n== 1 failed, 2 passed in 0.10s ==\n"),
                "c": (True, "== c\n== 4 passed in 0.20s ==\n")}

    def job(env):
        time.sleep({"a": 0.2, "b": 0.0, "c": 0.1}[env[0]])
        ok, log = outcomes[env[0]]
        return ok, 0.0, log
    status = matrix.run_all(job, [("a",), ("b",), ("c",)], jobs=3)
    out = capsys.readouterr().out
    assert status == 1
    for name, (_, log) in outcomes.items():
        assert log in out and (tmp_path / f"{name}.log").read_text() == log
    assert re.search(r"^  b +FAILED", out, re.M)
    assert out.splitlines()[-1] == "total: 9 passed, 1 failed, 1 skipped; environments failed: b"
    assert matrix.run_all(lambda env: (True, 0.0, "ok\n"), [("a",)], jobs=1) == 0


@pytest.mark.parametrize("what, logs, last", [
    # A build that broke: no test ran there, and it still counts as a failure.
    ("environments", {"a": (True, "== 5 passed in 1.00s ==\n"),
                      "b": (False, "error: command 'c++' failed\n== b: FAILED (exit 1)\n")},
     "total: 5 passed, 1 failed; environments failed: b"),
    # Its tests passed, then a later step failed: one failure too.
    ("wheels", {"cp310": (False, "== 4 passed in 1.00s ==\nNo module named 'numpy'\n"),
                "cp313": (False, "== 2 failed, 3 passed in 1.00s ==\n")},
     "total: 7 passed, 3 failed; wheels failed: cp310 cp313"),
])
def test_a_failed_environment_counts_as_a_failure_in_the_last_line(capsys, monkeypatch, tmp_path,
                                                                   what, logs, last):
    monkeypatch.setattr(matrix, "LOGS", tmp_path)
    status = matrix.run_all(lambda env: (logs[env[0]][0], 0.0, logs[env[0]][1]),
                            [(name,) for name in logs], jobs=1, what=what)
    out = capsys.readouterr().out
    assert status == 1 and out.splitlines()[-1] == last
    assert f"\n{what} (1 at a time" in out


def test_an_environment_without_its_python_fails():
    ok, _, log = matrix.run_environment("gone", "no-such-python", [], "true", keep=False)
    assert not ok and "no Python no-such-python on this machine" in log



README_TEST = ('python3 -m venv .venv && .venv/bin/pip install ".[test]" && '
               '.venv/bin/python -m pytest')


@pytest.mark.parametrize("python, interpreter, requirements, expected", [
    ("python3", "/usr/bin/python3", [], README_TEST),
    ("3.10", "/opt/py 3.10/bin/python3", ["pandas==2.1.2", "numpy<3"],
     "'/opt/py 3.10/bin/python3' -m venv .venv && .venv/bin/pip install \".[test]\" "
     "pandas==2.1.2 'numpy<3' && .venv/bin/python -m pytest"),
])
def test_each_environment_runs_the_readme_test_command(python, interpreter, requirements,
                                                        expected):
    assert matrix.readme_test_command() == README_TEST
    assert matrix.environment_command(README_TEST, python, interpreter, requirements) == expected


BUILD_ON = """
import sys, types
hooks = types.ModuleType("scikit_build_core.build")   # the real backend, as far as this goes
hooks.__all__ = ["build_sdist", "get_requires_for_build_wheel", "build_wheel"]
for name in hooks.__all__:
    setattr(hooks, name, lambda *args, name=name: f"{name} ran")
sys.modules["scikit_build_core"] = types.SimpleNamespace(build=hooks)
sys.modules["scikit_build_core.build"] = hooks
sys.path.insert(0, sys.argv[1])
import supported_python as backend
sys.version_info = tuple(int(n) for n in sys.argv[2].split("."))
print(backend.build_sdist("dist"))
print(backend.get_requires_for_build_wheel())
print(backend.build_wheel("dist"))
"""


@pytest.mark.parametrize("version, ran, refused", [
    ("3.10.0", ["build_sdist", "get_requires_for_build_wheel", "build_wheel"], ""),
    ("3.9.18", ["build_sdist"], "tarnvek-trader-gateways needs Python 3.10 or newer; this is"),
])
def test_the_build_refuses_an_unsupported_python_at_once(version, ran, refused):
    done = subprocess.run([sys.executable, "-c", BUILD_ON, str(ROOT / "tools" / "build_backend"),
                           version], capture_output=True, text=True, timeout=60)
    assert done.stdout.split(" ran\n")[:-1] == ran
    assert (done.returncode, done.stderr.startswith(refused)) == (1 if refused else 0, True)


def test_the_sanitizer_run_names_the_tools_it_lacks(tmp_path):
    for tool in ("bash", "dirname"):   # all the script needs before it checks
        (tmp_path / tool).symlink_to(shutil.which(tool))
    done = subprocess.run([str(tmp_path / "bash"), str(ROOT / "tools" / "sanitize.sh")],
                          env={"PATH": str(tmp_path)}, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("tools/sanitize.sh needs cmake, ninja and g++ with libasan and "
                           "libubsan; missing: cmake ninja g++\n")
