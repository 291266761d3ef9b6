#!/usr/bin/env bash
# Builds the programs it runs (tbltool and the two reports; ./test.sh builds the tests), builds the
# sample tables of examples/ in demo/ and prints both reports there.
# JOBS=N sets the number of build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
jobs=${JOBS:-$(nproc)}  # JOBS=N builds (and tests) with N jobs; all cores by default
case "$jobs" in
  '' | *[!0-9]* | 0) echo "$0: JOBS must be a whole number of 1 or more, not '$jobs'" >&2; exit 2 ;;
esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOSDB_TESTS=ON
cmake --build build -j "$jobs" --target tbltool salesjnl checkreg

rm -rf demo && mkdir demo
build/tools/tbltool build demo/item --csv examples/item.csv --schema examples/item.schema
build/tools/tbltool build demo/account --csv examples/account.csv --schema examples/account.schema
cd demo
echo "==== salesjnl: the sales journal of table item, in invoice number order ===="
../build/reports/salesjnl || true
echo
echo
echo "==== checkreg: the check register of table account, in check number order ===="
../build/reports/checkreg || true
echo
