#!/usr/bin/env bash
# Builds everything, builds the sample tables of examples/ in demo/ and prints both reports there.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOSDB_TESTS=ON
cmake --build build -j "$(nproc)"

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
