# Sourced by the tools: finds the Python 3.13 interpreter without naming a machine path.
# Honours $PYTHON; otherwise tries python3.13 on the PATH, then pyenv's 3.13 installs.
find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return 0; fi
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c '' >/dev/null 2>&1; then
    command -v python3.13; return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local root v
    root=$(pyenv root)
    for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V -r); do
      if [ -x "$root/versions/$v/bin/python3.13" ]; then echo "$root/versions/$v/bin/python3.13"; return 0; fi
    done
  fi
  echo "error: Python 3.13 not found; set PYTHON to a Python 3.13 interpreter" >&2
  return 1
}

# make_venv DIR EXTRA_PIP_ARGS...: a virtual environment with the package built and installed.
make_venv() {
  local dir=$1; shift
  local py
  py=$(find_python) || return 1
  if [ ! -x "$dir/bin/python" ]; then
    "$py" -m venv "$dir" || return 1
  fi
  "$dir/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
  "$dir/bin/python" -m pip install -q "$@" || return 1
}
