#!/usr/bin/env bash
# The write side against SQLite in one command: builds what it needs (Release, in build-bench/),
# makes bench_gen's "item" rows of each size once (cached in bench/cache/write-SIZE/) with an
# empty table, a table built from them and the same in SQLite, then times in paired rounds (each
# contender once a round, one after another):
#   - the rows inserted into the empty table in one transaction;
#   - 1,000 one-row transactions (the first 1,000 rows again) into the full table;
#   - 10,000 UPDATEs and 10,000 DELETEs by invoice number in one transaction on the full table;
#   - salesjnl on the table the inserts made against salesjnl on the table built from the same
#     rows (their output compared byte for byte);
# and counts the fsyncs of the one-row transactions (strace -f -c). Ours through the C++ write
# side ("writer") and through SQL on our SQLite module ("module", when the module takes writes);
# SQLite's own table has the same columns and the same two indexes, journal_mode=DELETE,
# synchronous=FULL. Every timed run starts from a fresh copy of its table. Prints the medians and
# the paired ratios against the goals.
#
#   bench/write.sh [--sizes 100000] [--runs N] [--keys 10000] [--each 1000] [--no-module]
#
# Not part of the tests or CI. Settings: BENCH_BUILD_DIR, BENCH_CACHE_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
sizes=100000
runs=5
keys=10000
each=1000
module=1
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keys) keys=$2; shift 2 ;;
    --each) each=$2; shift 2 ;;
    --no-module) module=0; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "write.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a size_list <<< "$sizes"
say() { echo "== $*" >&2; }

say "building in $build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOSDB_BENCH=ON -DDOSDB_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tbltool salesjnl bench_gen bench_time bench_write dosdb_sqlite >/dev/null
tbltool=$build/tools/tbltool
W=$build/bench/bench_write
schema=$root/examples/item.schema
extension=$build/sqlite/dosdb_sqlite

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# One timed run of bench_write on a fresh copy: side work target-template, then the arguments.
# Prints "seconds rows".
run_one() {
  local side=$1 work=$2 template=$3
  shift 3
  rm -rf "$scratch/t" "$scratch/t.sqlite" "$scratch/t.sqlite-journal"
  if [ "$side" = sqlite ]; then
    cp "$template" "$scratch/t.sqlite"
    "$W" "$work" sqlite "$scratch/t.sqlite" "$@"
  else
    cp -r "$template" "$scratch/t"
    "$W" "$work" "$side" "$scratch/t/item" "$@" --schema "$schema" --extension "$extension"
  fi
}

status=0
for n in "${size_list[@]}"; do
  d=$cache/write-$n
  scratch=$d/scratch
  mkdir -p "$d" "$scratch"
  gen_stamp=$(sha256sum "$root/bench/gen.cpp" | cut -c1-16)
  if [ "$(cat "$d/rows.stamp" 2>/dev/null)" != "$gen_stamp" ]; then
    say "generating $n rows of item"
    rm -rf "$d/empty" "$d/fresh" "$d"/*.sqlite
    "$build/bench/bench_gen" item "$n" "$d"
    rm -f "$d/item.sqlite"
    echo "$gen_stamp" > "$d/rows.stamp"
  fi
  if [ ! -f "$d/fresh/ITEM.IDX" ] || [ "$tbltool" -nt "$d/fresh/ITEM.IDX" ]; then
    say "building the empty and the full table of $n rows"
    mkdir -p "$d/empty" "$d/fresh"
    head -1 "$d/item.csv" > "$d/header.csv"
    "$tbltool" build "$d/empty/item" --csv "$d/header.csv" --schema "$schema" --force >/dev/null
    "$tbltool" build "$d/fresh/item" --csv "$d/item.csv" --schema "$schema" --force >/dev/null
  fi
  if [ ! -f "$d/full.sqlite" ] || [ "$W" -nt "$d/full.sqlite" ]; then
    "$W" make-sqlite "$d/empty.sqlite"
    "$W" make-sqlite "$d/full.sqlite"
    "$W" insert sqlite "$d/full.sqlite" "$d/item.csv" >/dev/null
  fi

  sides=(writer sqlite)
  if [ $module = 1 ]; then
    if run_one module insert "$d/empty" "$d/header.csv" >/dev/null 2>"$scratch/module.err" &&
       run_one module insert "$d/empty" "$d/item.csv" --each 1 >/dev/null 2>>"$scratch/module.err"; then
      sides=(writer module sqlite)
    else
      say "the module does not take writes here: $(head -1 "$scratch/module.err")"
    fi
  fi

  # Rounds: "work side seconds rows" lines.
  rows_file=$scratch/rounds.txt
  : > "$rows_file"
  for r in $(seq "$runs"); do
    say "round $r of $runs at $n rows"
    for side in "${sides[@]}"; do
      if [ "$side" = sqlite ]; then e=$d/empty.sqlite f=$d/full.sqlite; else e=$d/empty f=$d/fresh; fi
      echo "insert $side $(run_one "$side" insert "$e" "$d/item.csv")" >> "$rows_file"
      echo "each $side $(run_one "$side" insert "$f" "$d/item.csv" --each "$each")" >> "$rows_file"
      echo "update $side $(run_one "$side" update "$f" "$d/item.csv" --keys "$keys")" >> "$rows_file"
      echo "delete $side $(run_one "$side" delete "$f" "$d/item.csv" --keys "$keys")" >> "$rows_file"
    done
  done

  # The table after the inserts, kept for salesjnl.
  rm -rf "$d/inserted"
  cp -r "$d/empty" "$d/inserted"
  "$W" insert writer "$d/inserted/item" "$d/item.csv" --schema "$schema" >/dev/null
  "$tbltool" check "$d/inserted/item" >/dev/null || { echo "the inserted table is not sound" >&2; status=1; }
  same=same
  cmp -s <(cd "$d/inserted" && "$build/reports/salesjnl") <(cd "$d/fresh" && "$build/reports/salesjnl") ||
    { same=DIFFERENT; status=1; }
  sales=""
  for _ in $(seq "$runs"); do
    read -r a _ < <("$build/bench/bench_time" --runs 1 --dir "$d/inserted" -- "$build/reports/salesjnl")
    read -r b _ < <("$build/bench/bench_time" --runs 1 --dir "$d/fresh" -- "$build/reports/salesjnl")
    sales+="$a $b"$'\n'
  done

  # fsyncs of the one-row transactions (left out without strace).
  fsyncs=""
  command -v strace >/dev/null || fsyncs="(no strace: fsyncs not counted)"$'\n'
  for side in $(command -v strace >/dev/null && echo "${sides[@]}"); do
    if [ "$side" = sqlite ]; then f=$d/full.sqlite; else f=$d/fresh; fi
    rm -rf "$scratch/t" "$scratch/t.sqlite"
    if [ "$side" = sqlite ]; then
      cp "$f" "$scratch/t.sqlite"
      strace -f -c -e trace=fsync,fdatasync -o "$scratch/strace.txt" "$W" insert sqlite "$scratch/t.sqlite" "$d/item.csv" --each "$each" >/dev/null
    else
      cp -r "$f" "$scratch/t"
      strace -f -c -e trace=fsync,fdatasync -o "$scratch/strace.txt" "$W" insert "$side" "$scratch/t/item" "$d/item.csv" --each "$each" \
        --schema "$schema" --extension "$extension" >/dev/null
    fi
    count=$(awk '$NF == "fsync" || $NF == "fdatasync" { s += $4 } END { print s + 0 }' "$scratch/strace.txt")
    fsyncs+="$side $(awk -v c="$count" -v e="$each" 'BEGIN { printf "%.2f", c / e }')"$'\n'
  done
  rm -rf "$scratch/t" "$scratch/t.sqlite"

  echo
  echo "item, $n rows; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'); $runs paired rounds"
  echo
  echo "| work                                   | side   | rows   | median s | x SQLite's time | goal     |"
  echo "|----------------------------------------|--------|-------:|---------:|----------------:|---------:|"
  for work in insert each update delete; do
    case $work in
      insert) label="$n INSERTs, one transaction"; goal=1.0 ;;
      each) label="$each one-row transactions"; goal=1.0 ;;
      update) label="$keys UPDATEs by key, one transaction"; goal=1.5 ;;
      delete) label="$keys DELETEs by key, one transaction"; goal=1.5 ;;
    esac
    for side in "${sides[@]}"; do
      awk -v w="$work" -v s="$side" -v label="$label" -v goal="$goal" '
        function med(v, m,   i, j, x) {
          for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
          return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
        }
        $1 == w && $2 == "sqlite" { q[++nq] = $3 }
        $1 == w && $2 == s { t[++nt] = $3; rows = $4 }
        END {
          for (i = 1; i <= nt; i++) r[i] = t[i] / q[i]
          printf "| %-38s | %-6s | %6d | %8.3f | %15.2f | %8s |\n", label, s, rows, med(t, nt), med(r, nt), (s == "sqlite") ? "" : "<= " goal
        }' "$rows_file"
    done
  done
  echo
  printf '%s' "$sales" | awk -v same="$same" '
    function med(v, m,   i, j, x) {
      for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
      return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    { n++; a[n] = $1; b[n] = $2; r[n] = $1 / $2 }
    END {
      printf "salesjnl after the inserts %.4f s, on the table built from the same rows %.4f s: %.2f times (goal: at most 1.2); output %s\n", med(a, n), med(b, n), med(r, n), same
    }'
  printf '%s' "$fsyncs" | awk -v e="$each" '/^\(/ { print; next } { printf "fsyncs per commit of the %d one-row transactions, %s: %s\n", e, $1, $2 }'
done
exit $status
