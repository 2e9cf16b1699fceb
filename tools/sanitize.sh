#!/usr/bin/env bash
# Builds both modules with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole
# test suite against that build, with the sanitizer runtime preloaded into the interpreter.
# Usage: tools/sanitize.sh [pytest arguments...]
# What the build and the tests need goes into a virtual environment of the script's own,
# build-asan/venv, made from python3 (or $PYTHON); no other interpreter is installed into.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build needs cmake, ninja and g++ with its sanitizer runtimes on PATH; say which is missing
# instead of failing half-way.
missing=()
for tool in cmake ninja g++; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if command -v g++ >/dev/null; then
  for runtime in libasan.so libubsan.so; do
    [ -e "$(g++ -print-file-name="$runtime")" ] || missing+=("$runtime (of g++)")
  done
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "tools/sanitize.sh needs cmake, ninja and g++ with libasan and libubsan; missing: ${missing[*]}" >&2
  exit 1
fi
build=build-asan
venv="$build/venv"
if [ ! -x "$venv/bin/python" ]; then
  "${PYTHON:-python3}" -m venv "$venv"
fi
python="$venv/bin/python"
"$python" -m pip install --quiet "pybind11>=2.12" "pandas>=2.1.2" "pytest>=7" "pytest-xdist>=3" "hypothesis>=6"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAYS_SANITIZE=ON \
  -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build"
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
# The interpreter itself is not built with the sanitizers: its allocations at exit are not ours,
# so leak detection stays off; every memory error and undefined behaviour aborts the run.
# The interpreter answers a failed allocation with MemoryError, so an allocation too large to
# make (a table claiming billions of rows) returns null instead of aborting.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_init_order=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
# Output is captured at the Python level only, so a report written just before the run aborts
# reaches the terminal.
LD_PRELOAD="$asan $ubsan" PYTHONPATH="$build/python" "$python" -m pytest -p no:cacheprovider \
  --capture=sys "$@"
