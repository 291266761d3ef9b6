#!/usr/bin/env bash
# The schema worked out from a table's own files, timed where users wait for it: `tbltool schema`
# and the SQLite module declaring the table with schema='auto' (CREATE VIRTUAL TABLE in a fresh
# sqlite3 shell, less the same shell declaring it with the schema file). Builds what it needs
# (Release, in build-bench/) and makes the "item" and "account" tables of each size once (cached
# in bench/cache/, as bench/run.sh makes them). Prints the median of the runs in milliseconds.
#
#   bench/schema.sh [--sizes 1000000] [--runs N] [--tbltool PATH --module PATH]
#
# --tbltool and --module time the given builds instead (another commit's, to compare). Not part
# of the tests or CI. Settings: BENCH_BUILD_DIR, BENCH_CACHE_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
sizes=1000000
runs=11
tbltool=
module=
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --tbltool) tbltool=$2; shift 2 ;;
    --module) module=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "schema.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a size_list <<< "$sizes"
say() { echo "== $*" >&2; }
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# Milliseconds a command takes, its output dropped.
ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}

say "building in $build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOSDB_BENCH=ON -DDOSDB_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tbltool bench_gen dosdb_sqlite >/dev/null
builder=$build/tools/tbltool
tbltool=${tbltool:-$builder}
module=${module:-$build/sqlite/dosdb_sqlite}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
printf '%-8s %9s %18s %22s\n' table records "tbltool schema ms" "module declares ms"
for n in "${size_list[@]}"; do
  d=$cache/$n
  mkdir -p "$d"
  for t in item account; do
    T=$(echo "$t" | tr a-z A-Z)
    if [ ! -f "$d/$t.csv" ]; then
      say "generating $n rows of $t"
      "$build/bench/bench_gen" "$t" "$n" "$d"
    fi
    if [ ! -f "$d/$T.DB" ] || [ ! -f "$d/$T.IDX" ] || [ "$builder" -nt "$d/$T.IDX" ]; then
      say "building table $t of $n records"
      "$builder" build "$d/$t" --csv "$d/$t.csv" --schema "$root/examples/$t.schema" --force >/dev/null
    fi
    declare_with() {
      sqlite3 :memory: ".load $module" "CREATE VIRTUAL TABLE t USING dosdb(path='$d/$T', schema='$1')"
    }
    s=() a=() f=()
    for ((r = 0; r < runs; r++)); do
      s+=("$(ms "$tbltool" schema "$d/$T")")
      a+=("$(ms declare_with auto)")
      f+=("$(ms declare_with "$root/examples/$t.schema")")
    done
    schema_ms=$(printf '%s\n' "${s[@]}" | median)
    auto_ms=$(printf '%s\n' "${a[@]}" | median)
    file_ms=$(printf '%s\n' "${f[@]}" | median)
    printf '%-8s %9s %18s %22s\n' "$t" "$n" "$schema_ms" "$(awk -v a="$auto_ms" -v b="$file_ms" 'BEGIN { printf "%.1f", a - b }')"
  done
done
