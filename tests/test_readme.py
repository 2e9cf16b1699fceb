"""The commands of the README and of the pages it links, checked as typed: each runs through the
quick start's virtual environment or one its page makes (never a bare python or pip), every
tool it runs from an environment is installed there by its page, every script, test file,
option, extra, environment variable and link it names exists, and the counts the pages give
are the true ones."""
import functools
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# Scripts whose options the pages may name, each asked for its --help.
SCRIPTS = ["examples/paper_session.py", "bench/run.py", "tools/matrix.py", "tools/wheels.py"]
QUICK_START_VENV = ".venv"   # made by the README's two commands; every page may use it
NUMBERS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7,
           "eight": 8, "nine": 9, "ten": 10}


def commands(page):
    """The command lines of a page's indented code blocks (output shown in them is not a
    command: its first word is no program)."""
    found = []
    for line in page.read_text().splitlines():
        if not line.startswith("    ") or line.startswith("     "):
            continue
        text = line[4:].partition("  #")[0].strip()
        try:
            words = shlex.split(text.split("&&")[0])
        except ValueError:  # an unbalanced quote: output such as "the broker's books"
            continue
        words = [w for w in words if not re.fullmatch(r"\w+=.*", w)]
        if words and (words[0] in ("python3", "bash", "python", "pip") or "/" in words[0]):
            found.append(text)
    return found


def parts(command):
    """(variables set, words) of each `&&`-joined part."""
    for part in command.split("&&"):
        words = shlex.split(part)
        variables = {}
        while words and re.fullmatch(r"[A-Z_]+=.*", words[0]):
            name, _, value = words.pop(0).partition("=")
            variables[name] = value
        yield variables, words


ALL = [(page.name, command) for page in PAGES for command in commands(page)]


@functools.lru_cache(maxsize=None)
def help_of(script):
    done = subprocess.run([sys.executable, str(ROOT / script), "--help"], capture_output=True,
                          text=True, timeout=60, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_pages_hold_the_commands_a_newcomer_needs():
    typed = [command for _, command in ALL]
    for expected in (
            'python3 -m venv .venv && .venv/bin/pip install ".[demo]" && '
            '.venv/bin/python examples/paper_session.py',
            'python3 -m venv .venv && .venv/bin/pip install ".[test]" && .venv/bin/python -m pytest',
            ".venv/bin/python bench/run.py --quick", "tools/sanitize.sh", "bash .ci/run"):
        assert expected in typed


def made_before(page, command):
    """(virtual environments, {environment: tools pip installed there}) that the commands of
    `page` up to `command` make, the quick start's environment included."""
    venvs, tools = {QUICK_START_VENV}, {}
    for earlier in commands(ROOT / page if page == "README.md" else ROOT / "docs" / page):
        for _, words in parts(earlier):
            if words[:3] == ["python3", "-m", "venv"]:
                venvs.add(words[3])
            venv = words[0].partition("/bin/")[0] if "/bin/pip" in words[0] else None
            if venv and words[1:2] == ["install"]:
                tools.setdefault(venv, set()).update(w for w in words[2:] if w.isidentifier())
        if earlier == command:
            break
    return venvs, tools


@pytest.mark.parametrize("page, command", ALL)
def test_command_runs_in_a_venv_it_makes_and_names_what_exists(page, command):
    pyproject = (ROOT / "pyproject.toml").read_text()
    build_dirs = re.findall(r"-B (\S+)", " ".join(c for _, c in ALL))
    venvs, installed = made_before(page, command)
    for variables, words in parts(command):
        program, args = words[0], words[1:]
        assert program not in ("python", "pip", "pytest"), "a bare interpreter"
        venv, in_venv, tool = program.partition("/bin/")
        if program == "python3":   # only to make a venv, or to run a driver that makes its own
            assert args[:2] == ["-m", "venv"] or args[0].startswith("tools/"), args
        elif in_venv and venv.startswith(".venv"):   # an environment the page or README makes
            assert venv in venvs, f"{venv} is made by no command of {page} or the README"
            assert tool in ("python", "pip") or tool in installed.get(venv, ()), \
                f"{tool} is installed into {venv} by no earlier command of {page}"
        else:
            assert (ROOT / (args[0] if program == "bash" else program)).is_file()
        if program == "bash" or program.startswith("tools/"):
            assert os.access(ROOT / (args[0] if program == "bash" else program), os.X_OK)
        for arg in args:
            extra = re.fullmatch(r"\.\[(\w+)\]", arg)
            if extra:
                assert f"\n{extra[1]} = [" in pyproject
            elif re.fullmatch(r"(examples|bench|tests|tools|\.ci)/[\w./-]+", arg):
                assert (ROOT / arg).exists(), arg
        script = next((a for a in [program, *args] if a in SCRIPTS), None)
        for option in (a.partition("=")[0] for a in args if a.startswith("--") and script):
            assert option in help_of(script), option
        for name, value in variables.items():
            if name == "PYTHONPATH":   # a build tree the pages make
                assert value.removesuffix("/python") in build_dirs
            else:   # a knob of the tests the command runs
                assert any(name in (ROOT / a).read_text() for a in args if a.startswith("tests/"))


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_links_and_options_named_in_the_text_exist(page):
    text = page.read_text()
    for link in re.findall(r"\]\(([^)#:]+)\)", text):
        assert (page.parent / link).exists(), link
    helps = "".join(help_of(script) for script in SCRIPTS)
    for option in set(re.findall(r"`(--[a-z][a-z-]+)", text)):   # options named in the text
        assert option in helps, option


def test_the_readme_links_every_docs_page():
    text = (ROOT / "README.md").read_text()
    for page in PAGES[1:]:
        assert f"](docs/{page.name})" in text, page.name


def fuzz_targets():
    """The fuzz targets: each hypothesis test of tests/test_fuzz.py, once per parameter set."""
    done = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-n0",
                           "-p", "no:cacheprovider", "tests/test_fuzz.py"],
                          capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    source = (ROOT / "tests" / "test_fuzz.py").read_text()
    given = set(re.findall(r"^@given\((?:.*\n)*?def (\w+)", source, re.M))
    return sum(1 for line in done.stdout.splitlines()
               if line.partition("::")[2].partition("[")[0] in given)


def counted():
    """What the pages may give a count of, and the true count of each."""
    targets = fuzz_targets()
    return {"fuzz targets": targets, "targets": targets,
            "environments": sum(1 for line in (ROOT / ".ci" / "environments").read_text()
                                .splitlines() if line.partition("#")[0].strip())}


def test_counts_in_the_text_are_the_true_ones():
    true_counts = counted()
    for page in PAGES:
        text = " ".join(page.read_text().split())
        for things, true in true_counts.items():
            for number in re.findall(rf"\b(\d+|{'|'.join(NUMBERS)}) {things}\b", text, re.I):
                assert (NUMBERS.get(number.lower()) or int(number)) == true, \
                    f"{page.name}: {number} {things}, not {true}"
