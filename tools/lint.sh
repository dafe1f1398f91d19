#!/usr/bin/env bash
# The linters, as CI runs them (a difference fails): ruff over the Python sources, clang-format
# (.clang-format) over the C++ sources, and the type stubs against what tools/stubgen.py writes
# from the built modules (run tools/test.sh first, which builds them into .venv).
# `bash tools/lint.sh --fix` applies all three instead of checking.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
py=$(find_python)
reqs=$(project_requirements "$py" lint)
mapfile -t reqs <<<"$reqs"
make_venv .venv-lint "${reqs[@]}"
mapfile -t cpp < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'src/*.h' 'tools/*.cpp')
status=0
if [ "${1:-}" = "--fix" ]; then
  .venv-lint/bin/ruff check --fix .
  .venv-lint/bin/clang-format -i "${cpp[@]}"
  .venv/bin/python tools/stubgen.py --ruff .venv-lint/bin/ruff
  exit 0
fi
.venv-lint/bin/ruff check --no-fix . || status=1
.venv-lint/bin/clang-format --dry-run --Werror "${cpp[@]}" || status=1
.venv/bin/python tools/stubgen.py --check --ruff .venv-lint/bin/ruff || status=1
if [ $status -ne 0 ]; then
  echo "lint: FAILED (bash tools/lint.sh --fix applies the fixes)" >&2
else
  echo "lint: ok"
fi
exit $status
