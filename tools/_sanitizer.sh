# Sourced by sanitize.sh and fuzz.sh: finds the sanitizer runtimes of the compiler that builds
# the package, builds the package with AddressSanitizer and UBSan into .venv-asan and exports
# what the interpreter needs to run it (the runtimes preloaded, the system allocator, leak
# detection off, every report fatal).
. tools/_python.sh

# The compiler meson builds with: $CXX, else c++.
cxx=${CXX:-c++}
if ! command -v "${cxx%% *}" >/dev/null 2>&1; then
  echo "error: the C++ compiler '$cxx' was not found; set CXX" >&2
  exit 1
fi
runtime() {  # the shared runtime library $1 of the compiler, or nothing when it has none
  local path
  path=$($cxx -print-file-name="$1" 2>/dev/null) || return 0
  if [ "$path" != "$1" ] && [ -e "$path" ]; then echo "$path"; fi
}
if $cxx --version 2>/dev/null | grep -qi clang; then
  asan=$(runtime "libclang_rt.asan-$(uname -m).so")
  [ -n "$asan" ] || asan=$(runtime libclang_rt.asan.so)
  ubsan=""  # part of clang's AddressSanitizer runtime
else
  asan=$(runtime libasan.so)
  ubsan=$(runtime libubsan.so)
  if [ -z "$ubsan" ]; then
    echo "error: the UndefinedBehaviorSanitizer runtime (libubsan.so) of $cxx is missing;" \
         "install it (for GCC, the libubsan package matching the compiler)" >&2
    exit 1
  fi
fi
if [ -z "$asan" ]; then
  echo "error: the AddressSanitizer runtime of $cxx is missing (libasan.so for GCC," \
       "libclang_rt.asan for Clang); install it, e.g. the libasan package matching the compiler" >&2
  exit 1
fi

# The packages the HDF5 reader and the bag reader go through (the extras hdf5 and ros), so that
# their hostile-file tests run under the sanitizers too; the peers the other tests compare
# against are left out (those tests skip).
py=$(find_python)
formats=$(project_requirements "$py" hdf5 ros 2>/dev/null || project_requirements "$py" hdf5)
mapfile -t formats <<<"$formats"
make_venv .venv-asan "${BUILD_DEPS[@]}" "pytest>=8" "${formats[@]}"
CXX="$cxx" build_package .venv-asan build/asan -Db_sanitize=address,undefined -Db_lundef=false -Dbuildtype=debug

export LD_PRELOAD="$asan${ubsan:+:$ubsan}" PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
