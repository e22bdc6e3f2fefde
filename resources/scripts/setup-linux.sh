#!/usr/bin/env bash
# Creates the Python environment of the generation scripts as ".venv" in the
# current folder (the app folder): a fresh venv in a temporary folder, the
# pinned packages of python-requirements.txt (beside this script) installed
# into it, the marker ".kivo-setup-complete" written last, and only then
# renamed to ".venv". A failed or killed step leaves no ".venv"; KIVO takes
# a ".venv" without the marker as unfinished. Needs Debian's python3-venv.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
requirements="${here}/python-requirements.txt"
target=".venv"
marker=".kivo-setup-complete"
python="${KIVO_SETUP_PYTHON:-/usr/bin/python3}"

if [ -f "$target/$marker" ]; then
  echo "$target already exists"
  exit 0
fi
# An unfinished one goes aside in one rename first, under the name KIVO's
# next start removes should this script be killed meanwhile.
if [ -L "$target" ] || { [ -e "$target" ] && [ ! -d "$target" ]; }; then
  rm -f -- "$target"
elif [ -d "$target" ]; then
  echo "$target was not set up whole: setting it up again"
  aside="$(mktemp -d "${target}.removing-XXXXXXXXXXXX")"
  mv -T -- "$target" "$aside"
  rm -rf -- "$aside"
fi

work="$(mktemp -d ".venv.setup-XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

# Pinned packages, one requirement a line; blank lines and comments skipped.
pinned=()
if [ -f "$requirements" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line%%#*}"
    line="${line//[[:space:]]/}"
    [ -n "$line" ] && pinned+=("$line")
  done <"$requirements"
fi

if [ ${#pinned[@]} -eq 0 ]; then
  "$python" -m venv --without-pip "$work"
else
  "$python" -m venv "$work"
  "$work/bin/python3" -m pip install --disable-pip-version-check --no-input "${pinned[@]}"
fi

# The venv's files name its temporary folder: point them at the final one,
# then move it into place in one step.
grep -rlI -- "${PWD}/${work}" "$work/pyvenv.cfg" "$work/bin" 2>/dev/null \
  | while IFS= read -r f; do sed -i "s#${PWD}/${work}#${PWD}/${target}#g" "$f"; done
# Written last, and on disk with everything else before the rename.
echo "KIVO Python environment set up whole" >"$work/$marker"
sync -f -- "$work" 2>/dev/null || sync
mv -T -- "$work" "$target"
trap - EXIT
echo "Python environment ready in ${PWD}/${target}"
