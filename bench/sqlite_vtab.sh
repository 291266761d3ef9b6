#!/usr/bin/env bash
# The SQLite extension against SQLite in one command: builds what it needs (Release, in
# build-bench/), makes the "item" table of each size once (cached in bench/cache/, as bench/run.sh
# makes it) and its SQLite export (`tbltool dump --format sqlite`), then runs the same queries on
# both in place, several times each, and prints the medians side by side, the plans SQLite picks
# for our table, and the targets.
#
#   bench/sqlite_vtab.sh [--sizes 1000000] [--runs N]
#
# Not part of the tests or CI. Settings: BENCH_BUILD_DIR, BENCH_CACHE_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
sizes=1000000
runs=11
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "sqlite_vtab.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a size_list <<< "$sizes"
say() { echo "== $*" >&2; }

say "building in $build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOSDB_BENCH=ON -DDOSDB_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tbltool bench_gen bench_sqlite_vtab dosdb_sqlite >/dev/null
tbltool=$build/tools/tbltool

status=0
for n in "${size_list[@]}"; do
  d=$cache/$n
  mkdir -p "$d"
  if [ ! -f "$d/item.csv" ]; then
    say "generating $n rows of item"
    "$build/bench/bench_gen" item "$n" "$d"
  fi
  if [ ! -f "$d/ITEM.DB" ] || [ ! -f "$d/ITEM.IDX" ] || [ "$tbltool" -nt "$d/ITEM.IDX" ]; then
    say "building table item of $n records"
    "$tbltool" build "$d/item" --csv "$d/item.csv" --schema "$root/examples/item.schema" --force >/dev/null
  fi
  if [ ! -f "$d/item.export.sqlite" ] || [ "$d/ITEM.DB" -nt "$d/item.export.sqlite" ]; then
    say "exporting table item of $n records to SQLite"
    "$tbltool" dump "$d/item" --schema "$root/examples/item.schema" --format sqlite --output "$d/item.export.sqlite"
  fi
  echo
  echo "item, $n records; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  "$build/bench/bench_sqlite_vtab" "$build/sqlite/dosdb_sqlite" "$d/item" "$d/item.export.sqlite" --runs "$runs" || status=1
done
exit $status
