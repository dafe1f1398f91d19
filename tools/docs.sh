#!/usr/bin/env bash
# Builds the documentation site into build/docs/html (Sphinx, warnings as errors) in .venv,
# which it makes and builds the package into as the test command does where it is missing,
# with the extras docs and viz and those of the packages the formats read through (so that the
# format table has every format). Then it checks
# every local link and picture of the built pages and the format table against the registry,
# and opens the front page and the format table in headless Chromium: screenshots in
# build/docs/screenshots/, which must not be blank, and the DOM the browser built, which must
# hold the title and the table. Chromium is Debian's package, installed with apt-get where it
# is missing; where it cannot be had, that step is skipped with a note.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
py=$(find_python)
reqs=$(project_requirements "$py" docs viz)
mapfile -t reqs <<<"$reqs"
make_venv .venv "${BUILD_DEPS[@]}" "${reqs[@]}"
build_package .venv build/release
# The extras of the packages that formats read through (hdf5: h5py), as the registry names
# them, so that the table's every row is in this environment's FILE_FORMATS.
mapfile -t extras < <(.venv/bin/python docs/_ext/ombrix_docs.py)
if [ ${#extras[@]} -gt 0 ]; then
  reqs=$(project_requirements "$py" "${extras[@]}")
  mapfile -t reqs <<<"$reqs"
  .venv/bin/python -m pip install -q "${reqs[@]}"
fi

out=build/docs
rm -rf "$out/html" "$out/doctrees"
.venv/bin/python -m sphinx -W --keep-going -E -q -b html -d "$out/doctrees" docs "$out/html"

shots=$out/screenshots
mkdir -p "$shots"
checks=()
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "docs: installing chromium (apt-get)" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q chromium >"$out/apt.log" 2>&1 ||
    { apt-get update -q >>"$out/apt.log" 2>&1 && apt-get install -y -q chromium >>"$out/apt.log" 2>&1; } ||
    true
  browser=$(command -v chromium || true)
fi
if [ -n "$browser" ]; then
  for page in index formats; do
    url="file://$PWD/$out/html/$page.html"
    flags=(--headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run
           --user-data-dir="$out/chromium-profile" --window-size=1280,1600)
    timeout 120 "$browser" "${flags[@]}" --screenshot="$shots/$page.png" "$url" \
      >"$out/chromium-$page.log" 2>&1 ||
      { echo "docs: chromium failed on $page.html:" >&2; cat "$out/chromium-$page.log" >&2; exit 1; }
    timeout 120 "$browser" "${flags[@]}" --dump-dom "$url" >"$shots/$page.dom.html" \
      2>>"$out/chromium-$page.log" ||
      { echo "docs: chromium failed on $page.html:" >&2; cat "$out/chromium-$page.log" >&2; exit 1; }
    checks+=(--screenshot "$shots/$page.png" --dom "$page=$shots/$page.dom.html")
  done
else
  echo "note: chromium could not be had here; the site is built and its links checked, but" \
       "not opened in a browser" >&2
fi
.venv/bin/python docs/_tools/check_site.py "$out/html" "${checks[@]}"
echo "docs: built $out/html/index.html${browser:+; screenshots in $shots/}"
