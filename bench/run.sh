#!/usr/bin/env bash
# The benchmark suite in one command. Builds the programs (Release, in build-bench/), makes the
# "item" and "account" tables of each size once (cached in bench/cache/), checks that the SQLite
# program and the format-only floor print byte for byte what salesjnl and checkreg print, then
# runs every contender in turn, several times each, with its output to /dev/null, and prints the
# results as tables.
#
#   bench/run.sh [--sizes 100000,1000000[,10000000]] [--runs N] [--no-huge-field] [--micro]
#                [--builds-only]
#
# --sizes        the table sizes (records); default 100000,1000000. 10000000 takes a while.
# --runs         runs per contender; the median is shown (default 5).
# --no-huge-field  skip the build of a CSV with a 1 GB field.
# --micro        also run the Google Benchmark programs (build-bench/bench/dosdb_bench).
# --builds-only  only the table builds (and opening a table): no reports, no output check.
#
# Not part of the tests or CI: it takes minutes, and its numbers are only meaningful on a quiet
# machine. Settings: BENCH_BUILD_DIR, BENCH_CACHE_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
sizes=100000,1000000
runs=5
huge_field=1
micro=0
reports=1
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-huge-field) huge_field=0; shift ;;
    --micro) micro=1; shift ;;
    --builds-only) reports=0; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a size_list <<< "$sizes"
unset DOSDB_PRN DOSDB_PRN_CRLF

say() { echo "== $*" >&2; }

# ---- Build ------------------------------------------------------------------------------------
say "building in $build (Release)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOSDB_BENCH=ON -DDOSDB_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target tbltool salesjnl checkreg bench_gen bench_sqlite_report bench_floor \
  bench_time bench_open_first salesjnl_heap checkreg_heap $( [ $micro = 1 ] && echo dosdb_bench ) >/dev/null

tbltool=$build/tools/tbltool
B=$build/bench
timer() { "$B/bench_time" --runs "$runs" "$@"; }

# ---- Tables -----------------------------------------------------------------------------------
# A size's directory holds item.csv, account.csv, ITEM.DB/.IDX, ACCOUNT.DB/.IDX and the SQLite
# databases. The rows are made again when the generator changed; the tables when tbltool did.
gen_stamp=$(sha256sum "$root/bench/gen.cpp" | cut -c1-16)
for n in "${size_list[@]}"; do
  d=$cache/$n
  mkdir -p "$d"
  if [ "$(cat "$d/rows.stamp" 2>/dev/null)" != "$gen_stamp" ]; then
    say "generating $n rows of item and account"
    rm -f "$d"/*.DB "$d"/*.IDX "$d/rows.stamp"
    "$B/bench_gen" item "$n" "$d"
    "$B/bench_gen" account "$n" "$d"
    echo "$gen_stamp" > "$d/rows.stamp"
  fi
  for t in item account; do
    T=${t^^}
    if [ ! -f "$d/$T.DB" ] || [ ! -f "$d/$T.IDX" ] || [ "$tbltool" -nt "$d/$T.IDX" ]; then
      say "building table $t of $n records"
      "$tbltool" build "$d/$t" --csv "$d/$t.csv" --schema "$root/examples/$t.schema" --force >/dev/null
    fi
  done
done

# ---- Same output ------------------------------------------------------------------------------
same=ok
[ $reports = 1 ] || same="not checked"
for n in $( [ $reports = 1 ] && echo "${size_list[@]}" ); do
  d=$cache/$n
  for r in salesjnl:item checkreg:account; do
    p=${r%%:*} t=${r##*:}
    for other in bench_sqlite_report bench_floor; do
      if ! cmp -s <(cd "$d" && "$build/reports/$p") <("$B/$other" "$p" "$d/$t.sqlite"); then
        echo "MISMATCH: $other $p at $n records prints other text than $p" >&2
        same=MISMATCH
      fi
    done
    plan=$("$B/bench_sqlite_report" "$p" "$d/$t.sqlite" --plan)
    case $plan in *TEMP*) echo "SQLite sorts instead of walking its index: $plan" >&2; same=MISMATCH ;; esac
  done
done
say "outputs byte for byte: $same"
if [ $reports = 1 ]; then
  say "the floor's formatter against vsnprintf"
  "$B/bench_floor" --check || same=MISMATCH
fi

# ---- Reports ----------------------------------------------------------------------------------
rm -f "$cache/report_times.tmp" "$cache/scratch/build_times.tmp"
# Columns: median wall time; records per second; "x SQLite": how many times faster than the SQLite
# program (its time / this time); "x floor": this time / the floor's time; peak resident memory.
fmt_row() {  # name records seconds sqlite_seconds floor_seconds rss_kb
  awk -v name="$1" -v n="$2" -v s="$3" -v q="$4" -v f="$5" -v kb="$6" 'BEGIN {
    printf "| %-26s | %10d | %9.3f | %12.0f | %8.2f | %8.2f | %8.1f |\n", name, n, s, n / s, q / s, s / f, kb / 1024 }'
}
declare -A report_time
report_table=$(
  [ $reports = 1 ] || exit 0
  echo "| program                    | records    | median s  | records/s    | x SQLite | x floor  | peak MB  |"
  echo "|----------------------------|-----------:|----------:|-------------:|---------:|---------:|---------:|"
  for n in "${size_list[@]}"; do
    d=$cache/$n
    for r in salesjnl:item checkreg:account; do
      p=${r%%:*} t=${r##*:}
      say "timing $p over $n records ($runs runs each)"
      read -r ours _ ours_kb _ < <(timer --dir "$d" -- "$build/reports/$p")
      read -r sql _ sql_kb _ < <(timer -- "$B/bench_sqlite_report" "$p" "$d/$t.sqlite")
      read -r flo _ flo_kb _ < <(timer --self-timed -- "$B/bench_floor" "$p" "$d/$t.sqlite")
      fmt_row "$p" "$n" "$ours" "$sql" "$flo" "$ours_kb"
      fmt_row "$p (SQLite program)" "$n" "$sql" "$sql" "$flo" "$sql_kb"
      fmt_row "$p (format floor)" "$n" "$flo" "$sql" "$flo" "$flo_kb"
      echo "$p $n $ours" >> "$cache/report_times.tmp"
    done
  done
)
scaling=""
if [ -f "$cache/report_times.tmp" ]; then
  while read -r p n s; do report_time[$p:$n]=$s; done < "$cache/report_times.tmp"
  rm -f "$cache/report_times.tmp"
  for p in salesjnl checkreg; do
    if [ -n "${report_time[$p:10000000]:-}" ] && [ -n "${report_time[$p:1000000]:-}" ]; then
      scaling+=$(awk -v p="$p" -v a="${report_time[$p:1000000]}" -v b="${report_time[$p:10000000]}" \
        'BEGIN { printf "%s: 10,000,000 records take %.2f times as long as 1,000,000 (target: at most 11)\n", p, b / a }')
      scaling+=$'\n'
    fi
  done
fi

# ---- Opening a large table, heap high-water mark ---------------------------------------------
largest=${size_list[0]}
for n in "${size_list[@]}"; do [ "$n" -gt "$largest" ] && largest=$n; done
open_table=$(
  echo "| table   | records    | open + first record, ms | opens | reads | seeks |"
  echo "|---------|-----------:|------------------------:|------:|------:|------:|"
  for r in item:invoice_num account:master; do
    t=${r%%:*} i=${r##*:}
    ms=()
    line=""
    for _ in $(seq "$runs"); do
      line=$(cd "$cache/$largest" && "$B/bench_open_first" "$t" "$i")
      ms+=("${line%% *}")
    done
    read -r _ opens reads seeks _ <<< "$line"
    median=$(printf '%s\n' "${ms[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
    printf "| %-7s | %10d | %23.3f | %5d | %5d | %5d |\n" "$t" "$largest" "$median" "$opens" "$reads" "$seeks"
  done
)
heap_table=$(
  [ $reports = 1 ] || exit 0
  echo "| report   | records    | library heap high-water, bytes |"
  echo "|----------|-----------:|-------------------------------:|"
  for n in "${size_list[@]}"; do
    for p in salesjnl checkreg; do
      f=$(mktemp)
      (cd "$cache/$n" && BENCH_HEAP_FILE=$f "$B/${p}_heap" >/dev/null) || true
      printf "| %-8s | %10d | %30d |\n" "$p" "$n" "$(cut -d' ' -f1 "$f")"
      rm -f "$f"
    done
  done
)

# ---- Building tables --------------------------------------------------------------------------
# tbltool build against the sqlite3 shell's .import and CREATE INDEX of the same CSV (the shell
# knows no collation of ours; its index compares bytes, which costs it nothing).
# With a --memory option the builds run with a bound of 256 MB, and the peak is held against it.
memory_mb=256
memory_args=()
"$tbltool" build --help | grep -q -- '--memory' && memory_args=(--memory "$memory_mb")
build_n=1000000
[[ ",$sizes," == *",1000000,"* ]] || build_n=$largest
scratch=$cache/scratch
mkdir -p "$scratch"
build_table=$(
  echo "| build                            | rows       | median s  | rows/s     | us/row | peak MB  |"
  echo "|----------------------------------|-----------:|----------:|-----------:|-------:|---------:|"
  for n in "${size_list[@]}"; do
    [ "$n" -eq "$build_n" ] || [ "$n" -ge 10000000 ] || continue
    d=$cache/$n
    for t in item account; do
      k=$( [ $t = item ] && echo INVOICE || echo CHECK )
      say "timing tbltool build of $n $t rows"
      read -r s _ kb _ < <("$B/bench_time" --runs "$( [ "$n" -ge 10000000 ] && echo 1 || echo "$runs")" -- \
        "$tbltool" build "$scratch/$t" --csv "$d/$t.csv" --schema "$root/examples/$t.schema" --force "${memory_args[@]}")
      awk -v name="tbltool build $t" -v n="$n" -v s="$s" -v kb="$kb" \
        'BEGIN { printf "| %-32s | %10d | %9.3f | %10.0f | %6.3f | %8.1f |\n", name, n, s, n / s, s * 1e6 / n, kb / 1024 }'
      echo "$t $n $s $kb" >> "$scratch/build_times.tmp"
      if [ "$n" -eq "$build_n" ]; then
        say "timing sqlite3 .import + CREATE INDEX of $n $t rows"
        read -r s _ kb _ < <(timer -- sh -c 'rm -f "$1"; exec sqlite3 "$1" ".mode csv" ".import $2 rows" "CREATE INDEX key ON rows(\"$3\")"' \
          sh "$scratch/import.sqlite" "$d/$t.csv" "$k")
        awk -v name="sqlite3 .import + index $t" -v n="$n" -v s="$s" -v kb="$kb" \
          'BEGIN { printf "| %-32s | %10d | %9.3f | %10.0f | %6.3f | %8.1f |\n", name, n, s, n / s, s * 1e6 / n, kb / 1024 }'
        rm -f "$scratch/import.sqlite"
      fi
    done
  done
  if [ $huge_field = 1 ]; then
    say "tbltool build of a CSV whose second row holds a 1 GB field"
    head -1 "$cache/${size_list[0]}/item.csv" > "$scratch/huge-head.csv"
    read -r s _ kb status < <( { cat "$scratch/huge-head.csv"; printf '1992-03-03,'; head -c 1073741824 /dev/zero | tr '\0' 'x'; \
        printf ',A,B,1,1,1,1,1\n'; } 2>/dev/null | "$B/bench_time" --runs 1 -- \
        "$tbltool" build "$scratch/huge" --csv /dev/stdin --schema "$root/examples/item.schema" --force \
        "${memory_args[@]}" 2>/dev/null || true)
    awk -v s="$s" -v kb="$kb" -v st="$status" \
      'BEGIN { printf "| %-32s | %10s | %9.3f | %10s | %6s | %8.1f |\n", "1 GB field (exit " st ")", "-", s, "-", "-", kb / 1024 }'
  fi
)
builder_notes=""
if [ -f "$scratch/build_times.tmp" ]; then
  declare -A bt bk
  while read -r t n s kb; do bt[$t:$n]=$s; bk[$t:$n]=$kb; done < "$scratch/build_times.tmp"
  rm -f "$scratch/build_times.tmp"
  for t in item account; do
    if [ -n "${bt[$t:10000000]:-}" ] && [ -n "${bt[$t:1000000]:-}" ]; then
      builder_notes+=$(awk -v t="$t" -v a="${bt[$t:1000000]}" -v b="${bt[$t:10000000]}" -v kb="${bk[$t:10000000]}" \
        'BEGIN { printf "%s: time per row at 10,000,000 rows is %.2f times that at 1,000,000 (target: at most 1.1); peak %.1f MB\n", t, (b / 1e7) / (a / 1e6), kb / 1024 }')
      builder_notes+=$'\n'
    fi
  done
fi
if [ ${#memory_args[@]} -gt 0 ]; then
  builder_notes+="tbltool build ran with --memory $memory_mb: the peak of a 10,000,000 row build should be within $memory_mb MB and a few."$'\n'
else
  builder_notes+="tbltool build has no --memory option here: builds ran with the tool's own memory use."$'\n'
fi

# ---- Results ----------------------------------------------------------------------------------
echo
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "Outputs byte for byte the same as salesjnl's and checkreg's: $same"
echo
for part in "$report_table" "$scaling" "$open_table" "$heap_table" "$build_table"; do
  [ -z "$part" ] || printf '%s\n\n' "$part"
done
[ -z "$builder_notes" ] || printf '%s' "$builder_notes"

if [ $micro = 1 ]; then
  echo
  "$B/dosdb_bench"
fi
[ "$same" != MISMATCH ]
