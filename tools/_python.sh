# Sourced by the tools: finds the Python 3.13 interpreter without naming a machine path.
# Honours $PYTHON (which must be a 3.13); otherwise tries python3.13 on the PATH, then pyenv's
# 3.13 installs.
is_python313() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

find_python() {
  if [ -n "${PYTHON:-}" ]; then
    if ! is_python313 "$PYTHON"; then
      echo "error: PYTHON=$PYTHON is not a Python 3.13 interpreter" >&2
      return 1
    fi
    echo "$PYTHON"; return 0
  fi
  if command -v python3.13 >/dev/null 2>&1 && is_python313 python3.13; then
    command -v python3.13; return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local root v
    root=$(pyenv root)
    for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V -r); do
      if is_python313 "$root/versions/$v/bin/python3.13"; then echo "$root/versions/$v/bin/python3.13"; return 0; fi
    done
  fi
  echo "error: Python 3.13 not found; set PYTHON to a Python 3.13 interpreter" >&2
  return 1
}

# make_venv DIR PIP_ARGS...: a virtual environment of Python 3.13 with PIP_ARGS installed. One
# left by another Python (or broken) is made anew.
make_venv() {
  local dir=$1; shift
  local py
  py=$(find_python) || return 1
  if [ -e "$dir" ] && ! is_python313 "$dir/bin/python"; then
    echo "note: $dir is not a Python 3.13 environment; making it anew" >&2
    rm -rf "$dir"
  fi
  if [ ! -x "$dir/bin/python" ]; then
    "$py" -m venv "$dir" || return 1
  fi
  "$dir/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
  if [ $# -gt 0 ]; then
    "$dir/bin/python" -m pip install -q "$@" || return 1
  fi
}

# What building the package needs, installed into the environment first so that the package
# itself is built once, without build isolation, and a compile error is the error reported.
BUILD_DEPS=("numpy>=2.0" "meson-python>=0.16" "meson>=1.4" ninja)

# build_package DIR BUILD_DIR [SETUP_ARGS...]: builds and installs the package into DIR's
# environment. OMBRIX_WERROR=1 (CI) turns compiler warnings into errors.
build_package() {
  local dir=$1 build_dir=$2; shift 2
  local args=(-Cbuild-dir="$build_dir")
  local a
  for a in "$@"; do args+=(-Csetup-args="$a"); done
  if [ "${OMBRIX_WERROR:-0}" = 1 ]; then args+=(-Csetup-args=-Dwerror=true); fi
  "$dir/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall "${args[@]}" .
}
