#!/usr/bin/env bash
# Installs the package as a user would, into a fresh Python 3.12 venv per
# set of extras, and fails when pip's resolver backtracks or an install takes
# longer than the bound. Run it with `make check-installs`.
#
#   PYTHON312            the interpreter the venvs are made from (python3.12)
#   INSTALL_TIME_LIMIT   seconds one install may take, C++ build included (600)
#   INSTALL_TARGETS      what to install, space-separated (". .[qmt] .[s3] .[s3,qmt]")
#
# Every install is a plain `pip install -v TARGET` with build isolation, as on a
# user's machine (pip's download cache is used as it would be there). The
# logs stay in build/check-installs/.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON312=${PYTHON312:-python3.12}
LIMIT=${INSTALL_TIME_LIMIT:-600}
read -r -a TARGETS <<<"${INSTALL_TARGETS:-. .[qmt] .[s3] .[s3,qmt]}"
LOGS="$ROOT/build/check-installs"
# What pip says when it backtracks: it tries several versions of a package,
# or drops a candidate after a conflict and tries another.
BACKTRACK='looking at multiple versions|backtracking|will try a different candidate|this is taking longer than usual'

"$PYTHON312" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null \
    || { echo "Python 3.12 not found as '$PYTHON312' (set PYTHON312)"; exit 1; }
mkdir -p "$LOGS"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmor-check-installs.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

failures=0
summary=()
for target in "${TARGETS[@]}"; do
    name=$(printf '%s' "$target" | tr -c 'A-Za-z0-9' '_' | sed 's/^_*//; s/_*$//')
    name=${name:-base}
    log="$LOGS/$name.log"
    venv="$WORK/$name"
    echo "== pip install '$target' into a fresh venv (bound ${LIMIT} s; log $log)"
    "$PYTHON312" -m venv "$venv"
    start=$(date +%s.%N)
    # From the repository root, so '.' is the package.
    (cd "$ROOT" && timeout "$LIMIT" "$venv/bin/python" -m pip install -v --disable-pip-version-check "$target") >"$log" 2>&1
    status=$?
    seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
    verdict=ok
    if [ "$status" = 124 ]; then
        verdict="FAILED: over the bound of ${LIMIT} s"
    elif [ "$status" != 0 ]; then
        verdict="FAILED: pip exited with $status (tail of the log below)"
        tail -n 30 "$log"
    elif grep -qiE "$BACKTRACK" "$log"; then
        verdict="FAILED: pip backtracked"
        grep -iE "$BACKTRACK" "$log" | sort | uniq -c | head -n 10
    elif ! "$venv/bin/python" -m pip check --disable-pip-version-check >>"$log" 2>&1; then
        verdict="FAILED: pip check found broken requirements"
        tail -n 10 "$log"
    elif ! "$venv/bin/python" -c 'import velmor_data._clockwork, velmor_data.coerce' >>"$log" 2>&1; then
        verdict="FAILED: the installed package does not import"
        tail -n 10 "$log"
    fi
    packages=$("$venv/bin/python" -m pip list --disable-pip-version-check --format=freeze 2>/dev/null | wc -l)
    line=$(printf '%-14s %5s s  %3s packages  %s' "'$target'" "$seconds" "$packages" "$verdict")
    echo "   $line"
    summary+=("$line")
    [ "$verdict" = ok ] || failures=$((failures + 1))
    rm -rf "$venv"
done

echo "== installs into fresh Python 3.12 venvs ($("$PYTHON312" -m pip --version 2>/dev/null | cut -d' ' -f1-2))"
printf '   %s\n' "${summary[@]}"
if [ "$failures" != 0 ]; then
    echo "== $failures of ${#TARGETS[@]} installs failed"
    exit 1
fi
echo "== all ${#TARGETS[@]} installs resolved without backtracking, each within ${LIMIT} s"
