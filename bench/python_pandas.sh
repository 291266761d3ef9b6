#!/usr/bin/env bash
# The Python module dosdb on a table of 1,000,000 records (or --sizes): builds what it needs
# (Release, in build-bench/), makes the "item" table of each size once (cached in bench/cache/, as
# bench/run.sh makes it), then times with the Debian python3 (bench/python_pandas.py): opening the
# table, the records as dicts, and the records into a pandas DataFrame (to_pandas in stored order
# and in an index's order, with the schema given and inferred, and pandas.DataFrame(iter(table))).
# The DataFrame cases need pandas (apt install python3-pandas) and are left out without it.
#
#   bench/python_pandas.sh [--sizes 1000000] [--runs N]
#
# Not part of the tests or CI. Settings: BENCH_BUILD_DIR, BENCH_CACHE_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
sizes=1000000
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "python_pandas.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a size_list <<< "$sizes"
say() { echo "== $*" >&2; }

say "building in $build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOSDB_BENCH=ON -DDOSDB_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tbltool bench_gen dosdb_python >/dev/null
tbltool=$build/tools/tbltool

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
  PYTHONPATH="$build/python" /usr/bin/python3 "$root/bench/python_pandas.py" "$d/item" \
    "$root/examples/item.schema" invoice_num "$runs"
done
