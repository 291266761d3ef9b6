#!/usr/bin/env bash
# The benchmark suite in one command. Builds the programs (Release, in build-bench/), makes the
# "item" and "account" tables of each size once (cached in bench/cache/), checks that the SQLite
# program and the format-only floor print byte for byte what salesjnl and checkreg print, then
# runs every contender in turn, several times each, with its output to /dev/null, and prints the
# results as tables.
#
#   bench/run.sh [--sizes 100000,1000000[,10000000]] [--runs N] [--no-huge-field] [--micro]
#                [--builds-only] [--build-sizes 1000000,4000000] [--no-others]
#
# --sizes        the table sizes (records); default 100000,1000000. 10000000 takes a while.
# --runs         runs per contender; the median is shown (default 5).
# --no-huge-field  skip the build of a CSV with a 1 GB field.
# --micro        also run the Google Benchmark programs (build-bench/bench/dosdb_bench).
# --builds-only  only the table builds (and opening a table): no reports, no output check.
# --build-sizes  the sizes tbltool build is timed at against the sqlite3 shell (default
#                1000000,4000000).
# --no-others    leave out the other rows, which follow the results at the last of --sizes: the
#                schema worked out at declare time (bench/schema.sh), the SQLite module's queries
#                against the table's SQLite export (bench/sqlite_vtab.sh), the Python module into
#                pandas (bench/python_pandas.sh) and the write side against SQLite (bench/write.sh,
#                at 100,000 rows).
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
builds=1
scaling_sizes=100000,1000000,4000000
build_sizes=1000000,4000000
others=1
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-huge-field) huge_field=0; shift ;;
    --micro) micro=1; shift ;;
    --builds-only) reports=0; shift ;;
    --no-builds) builds=0; huge_field=0; shift ;;
    --scaling-sizes) scaling_sizes=$2; shift 2 ;;
    --build-sizes) build_sizes=$2; shift 2 ;;
    --no-scaling) scaling_sizes=""; shift ;;
    --no-others) others=0; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a size_list <<< "$sizes"
IFS=, read -r -a scaling_list <<< "$scaling_sizes"
IFS=, read -r -a build_list <<< "$build_sizes"
table_sizes=("${size_list[@]}")
[ $reports = 1 ] && table_sizes+=("${scaling_list[@]}")
[ $builds = 1 ] && table_sizes+=("${build_list[@]}")
mapfile -t table_sizes < <(printf '%s\n' "${table_sizes[@]}" | sort -un)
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
for n in "${table_sizes[@]}"; do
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

# The sqlite3 shell knows no collation of ours: its query walks an index under NOCASE, which
# orders these keys as ours are ordered.
for n in "${size_list[@]}"; do
  sqlite3 "$cache/$n/item.sqlite" "CREATE INDEX IF NOT EXISTS item_invoice_nocase ON item(invoice COLLATE NOCASE)"
  sqlite3 "$cache/$n/account.sqlite" "CREATE INDEX IF NOT EXISTS account_check_nocase ON account(check_no COLLATE NOCASE)"
done
mkdir -p "$cache/scratch"
for p in salesjnl checkreg; do "$root/bench/shell_query.sh" "$p" > "$cache/scratch/$p.sql"; done
# The shell's command line for report $1 over database $2, into the array shell_cmd: sh only to
# pass the script as one argument, then the shell in its place.
shell_command() {
  shell_cmd=(sh -c 'exec sqlite3 -batch -init /dev/null "$1" ".read $2"' sh "$2" "$cache/scratch/$1.sql")
}

# ---- Same output ------------------------------------------------------------------------------
same=ok
[ $reports = 1 ] || same="not checked"
for n in $( [ $reports = 1 ] && echo "${size_list[@]}" ); do
  d=$cache/$n
  for r in salesjnl:item checkreg:account; do
    p=${r%%:*} t=${r##*:}
    for other in bench_sqlite_report bench_floor old_floor shell; do
      if [ $other = shell ]; then
        other_out() { shell_command "$p" "$d/$t.sqlite"; "${shell_cmd[@]}"; }
      elif [ $other = old_floor ]; then
        other_out() { "$B/bench_floor" "$p" "$d/$t.sqlite" fast; }
      else
        other_out() { "$B/$other" "$p" "$d/$t.sqlite"; }
      fi
      if ! cmp -s <(cd "$d" && "$build/reports/$p") <(other_out); then
        echo "MISMATCH: $other $p at $n records prints other text than $p" >&2
        same=MISMATCH
      fi
    done
    plan=$("$B/bench_sqlite_report" "$p" "$d/$t.sqlite" --plan)
    case $plan in *TEMP*) echo "SQLite sorts instead of walking its index: $plan" >&2; same=MISMATCH ;; esac
    plan=$(sqlite3 "$d/$t.sqlite" "$("$root/bench/shell_query.sh" "$p" --plan)")
    case $plan in
      *TEMP*) echo "the sqlite3 shell sorts instead of walking its index: $plan" >&2; same=MISMATCH ;;
      *"USING INDEX"*) ;;
      *) echo "the sqlite3 shell does not walk its index: $plan" >&2; same=MISMATCH ;;
    esac
  done
done
say "outputs byte for byte: $same"
if [ $reports = 1 ]; then
  say "the floor's formatter against vsnprintf"
  "$B/bench_floor" --check || same=MISMATCH
fi

# ---- Reports ----------------------------------------------------------------------------------
rm -f "$cache/scratch/build_times.tmp"
# Paired rounds: in each round every contender runs once, in turn, so that a change of load on
# the machine falls on all of them alike. Columns: the median wall time; records per second;
# "x SQLite" and "x shell": how many times faster than the SQLite program and the sqlite3 shell
# (the median over the rounds of their time / this time); "x floor": this time / the floor's
# (median over the rounds); peak resident memory (the largest of the rounds).
once() { "$B/bench_time" --runs 1 "$@"; }  # seconds smallest kb status
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
report_rounds() {  # report table dir output: prints the five rows
  local p=$1 t=$2 d=$3 out=$4 rounds="" kb_ours=0 kb_sql=0 kb_shl=0 kb_flo=0 kb_old=0 s a h f o kb
  for _ in $(seq "$runs"); do
    read -r s _ kb _ < <(once --out "$out" --dir "$d" -- "$build/reports/$p"); ((kb > kb_ours)) && kb_ours=$kb
    read -r a _ kb _ < <(once --out "$out" -- "$B/bench_sqlite_report" "$p" "$d/$t.sqlite"); ((kb > kb_sql)) && kb_sql=$kb
    shell_command "$p" "$d/$t.sqlite"
    read -r h _ kb _ < <(once --out "$out" -- "${shell_cmd[@]}"); ((kb > kb_shl)) && kb_shl=$kb
    read -r f _ kb _ < <(once --out "$out" --self-timed -- "$B/bench_floor" "$p" "$d/$t.sqlite"); ((kb > kb_flo)) && kb_flo=$kb
    read -r o _ kb _ < <(once --out "$out" --self-timed -- "$B/bench_floor" "$p" "$d/$t.sqlite" fast); ((kb > kb_old)) && kb_old=$kb
    rounds+="$s $a $h $f $o"$'\n'
  done
  # Per contender (columns 1 to 5 of a round: ours, SQLite program, shell, floor, the floor as it
  # was before the compile-time formats): the median time and the medians of the paired ratios.
  printf '%s' "$rounds" | awk -v p="$p" -v n="${d##*/}" -v k1="$kb_ours" -v k2="$kb_sql" -v k3="$kb_shl" -v k4="$kb_flo" -v k5="$kb_old" '
    function med(v, m,   i, j, x) {
      for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
      return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    { r++; for (c = 1; c <= 5; c++) t[r, c] = $c }
    END {
      name[1] = p; name[2] = p " (SQLite program)"; name[3] = p " (sqlite3 shell)"; name[4] = p " (format floor)"
      name[5] = p " (old floor)"
      kb[1] = k1; kb[2] = k2; kb[3] = k3; kb[4] = k4; kb[5] = k5
      for (c = 1; c <= 5; c++) {
        for (i = 1; i <= r; i++) { v[i] = t[i, c]; q[i] = t[i, 2] / t[i, c]; h[i] = t[i, 3] / t[i, c]; f[i] = t[i, c] / t[i, 4] }
        s = med(v, r)
        printf "| %-26s | %10d | %9.3f | %12.0f | %8.2f | %8.2f | %8.2f | %8.1f |\n", name[c], n, s, n / s, med(q, r), med(h, r), med(f, r), kb[c] / 1024
      }
    }'
}
report_table=""
for target in /dev/null "$cache/scratch/report.out"; do
  [ $reports = 1 ] || break
  part=$(
    echo "Output to $( [ "$target" = /dev/null ] && echo /dev/null || echo "a file (bench/cache/scratch)" ):"
    echo
    echo "| program                    | records    | median s  | records/s    | x SQLite | x shell  | x floor  | peak MB  |"
    echo "|----------------------------|-----------:|----------:|-------------:|---------:|---------:|---------:|---------:|"
    for n in "${size_list[@]}"; do
      for r in salesjnl:item checkreg:account; do
        p=${r%%:*} t=${r##*:}
        say "timing $p over $n records, output to $target ($runs paired rounds)"
        report_rounds "$p" "$t" "$cache/$n" "$target"
      done
    done
  )
  report_table+="$part"$'\n\n'
done
rm -f "$cache/scratch/report.out"

# Time per record against the table size: the reports alone, the sizes interleaved round by round.
scaling=""
if [ $reports = 1 ] && [ ${#scaling_list[@]} -gt 1 ]; then
  declare -A scale_times
  for _ in $(seq "$runs"); do
    for n in "${scaling_list[@]}"; do
      for p in salesjnl checkreg; do
        read -r s _ < <(once --dir "$cache/$n" -- "$build/reports/$p")
        scale_times[$p:$n]+="$s "
      done
    done
  done
  base=${scaling_list[1]}
  scaling="| report   | records    | median s  | us/record | x per record at $base |"$'\n'
  scaling+="|----------|-----------:|----------:|----------:|--------------------:|"$'\n'
  for p in salesjnl checkreg; do
    b=$(printf '%s\n' ${scale_times[$p:$base]} | median)
    for n in "${scaling_list[@]}"; do
      m=$(printf '%s\n' ${scale_times[$p:$n]} | median)
      scaling+=$(awk -v p="$p" -v n="$n" -v m="$m" -v b="$b" -v bn="$base" \
        'BEGIN { printf "| %-8s | %10d | %9.3f | %9.3f | %19.2f |", p, n, m, m * 1e6 / n, (m / n) / (b / bn) }')
      scaling+=$'\n'
    done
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
# tbltool build against the sqlite3 shell's .import of the same CSV and a CREATE INDEX of each of
# the table's two indexes (the shell knows no collation of ours; its indexes compare bytes, which
# costs it nothing), at each size of --build-sizes, in paired rounds (tbltool, then the shell).
# tbltool runs with its own default memory bound (64 MB): the goal is a peak within it. At
# 1,000,000 rows each round also dumps the table built into a new SQLite database (`tbltool dump
# --format sqlite`, which makes the same two indexes), with its schema file and with the schema
# worked out from the table: the goal is at most the shell's time.
build_goal_mb=64
scratch=$cache/scratch
mkdir -p "$scratch"
# The sqlite3 shell's import and indexes of table $1 from CSV $2 into database $3.
sqlite_import() {
  local keys
  if [ "$1" = item ]; then keys=('"INVOICE"' '"CUSTOMER","DATE"'); else keys=('"CHECK"' '"TYPE","EXPENSE"'); fi
  rm -f "$3"
  sqlite3 "$3" ".mode csv" ".import $2 rows" "CREATE INDEX key1 ON rows(${keys[0]})" "CREATE INDEX key2 ON rows(${keys[1]})"
}
build_table=$(
  [ $builds = 1 ] || [ $huge_field = 1 ] || exit 0
  echo "| build                                    | rows       | median s  | rows/s     | us/row | x sqlite3 | peak MB  |"
  echo "|------------------------------------------|-----------:|----------:|-----------:|-------:|----------:|---------:|"
  for n in $( [ $builds = 1 ] && echo "${build_list[@]}" ); do
    d=$cache/$n
    rounds=$( [ "$n" -ge 10000000 ] && echo 1 || echo "$runs")
    for t in item account; do
      say "timing tbltool build and sqlite3 .import + both CREATE INDEX of $n $t rows ($rounds paired rounds)"
      pairs="" kb_ours=0 kb_shell=0 kb_dump=0 kb_auto=0
      dumps=$( [ "$n" -eq 1000000 ] && echo 1 || echo 0 )
      for _ in $(seq "$rounds"); do
        read -r s _ kb _ < <(once -- "$tbltool" build "$scratch/$t" --csv "$d/$t.csv" --schema "$root/examples/$t.schema" --force)
        ((kb > kb_ours)) && kb_ours=$kb
        read -r q _ kb _ < <(once -- bash -c "$(declare -f sqlite_import); sqlite_import \"\$@\"" sh "$t" "$d/$t.csv" "$scratch/import.sqlite")
        ((kb > kb_shell)) && kb_shell=$kb
        u=0 w=0
        if [ "$dumps" = 1 ]; then
          read -r u _ kb _ < <(once -- sh -c 'rm -f "$3"; exec "$1" dump "$2" --schema "$4" --format sqlite --output "$3"' \
            sh "$tbltool" "$scratch/$t" "$scratch/dump.sqlite" "$root/examples/$t.schema")
          ((kb > kb_dump)) && kb_dump=$kb
          read -r w _ kb _ < <(once -- sh -c 'rm -f "$3"; exec "$1" dump "$2" --format sqlite --output "$3" 2>/dev/null' \
            sh "$tbltool" "$scratch/$t" "$scratch/dump.sqlite")
          ((kb > kb_auto)) && kb_auto=$kb
        fi
        pairs+="$s $q $u $w"$'\n'
      done
      rm -f "$scratch/import.sqlite" "$scratch/dump.sqlite"
      printf '%s' "$pairs" | awk -v t="$t" -v n="$n" -v k1="$kb_ours" -v k2="$kb_shell" -v k3="$kb_dump" -v k4="$kb_auto" -v dumps="$dumps" '
        function med(v, m,   i, j, x) {
          for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
          return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
        }
        function line(name, s, x, kb) {
          printf "| %-40s | %10d | %9.3f | %10.0f | %6.3f | %9.2f | %8.1f |\n", name, n, s, n / s, s * 1e6 / n, x, kb / 1024
        }
        { r++; a[r] = $1; b[r] = $2; c[r] = $3; d[r] = $4; x[r] = $2 / $1; if (dumps) { y[r] = $2 / $3; z[r] = $2 / $4 } }
        END {
          line("tbltool build " t, med(a, r), med(x, r), k1)
          line("sqlite3 .import + 2 indexes " t, med(b, r), 1, k2)
          if (dumps) {
            line("dump --format sqlite " t, med(c, r), med(y, r), k3)
            line("dump --format sqlite " t " (inferred)", med(d, r), med(z, r), k4)
          }
        }'
      echo "$t $n $(printf '%s' "$pairs" | awk '{print $1}' | median) $kb_ours" >> "$scratch/build_times.tmp"
    done
  done
  if [ $huge_field = 1 ]; then
    say "tbltool build of a CSV whose second row holds a 1 GB field"
    head -1 "$cache/${size_list[0]}/item.csv" > "$scratch/huge-head.csv"
    read -r s _ kb status < <( { cat "$scratch/huge-head.csv"; printf '1992-03-03,'; head -c 1073741824 /dev/zero | tr '\0' 'x'; \
        printf ',A,B,1,1,1,1,1\n'; } 2>/dev/null | "$B/bench_time" --runs 1 -- \
        "$tbltool" build "$scratch/huge" --csv /dev/stdin --schema "$root/examples/item.schema" --force 2>/dev/null || true)
    awk -v s="$s" -v kb="$kb" -v st="$status" \
      'BEGIN { printf "| %-40s | %10s | %9.3f | %10s | %6s | %9s | %8.1f |\n", "1 GB field (exit " st ")", "-", s, "-", "-", "-", kb / 1024 }'
  fi
)
builder_notes=""
if [ -f "$scratch/build_times.tmp" ]; then
  declare -A bt bk
  while read -r t n s kb; do bt[$t:$n]=$s; bk[$t:$n]=$kb; done < "$scratch/build_times.tmp"
  rm -f "$scratch/build_times.tmp"
  for t in item account; do
    for big in 4000000 10000000; do
      if [ -n "${bt[$t:$big]:-}" ] && [ -n "${bt[$t:1000000]:-}" ]; then
        builder_notes+=$(awk -v t="$t" -v a="${bt[$t:1000000]}" -v b="${bt[$t:$big]}" -v n="$big" \
          'BEGIN { printf "%s: time per row at %d rows is %.2f times that at 1,000,000", t, n, (b / n) / (a / 1e6) }')
        builder_notes+=$'\n'
      fi
    done
    for k in "${!bk[@]}"; do
      [[ $k == "$t:"* ]] || continue
      ((bk[$k] > build_goal_mb * 1024)) && builder_notes+="$t: the peak of the build of ${k#*:} rows passes ${build_goal_mb} MB"$'\n'
    done
  done
  builder_notes+="tbltool build ran with its default memory bound; goal: at least 3 times the sqlite3 shell, peak within $build_goal_mb MB."$'\n'
  builder_notes+="dump --format sqlite (with the schema file; inferred: without one): goal at least 1.00 x sqlite3 (the shell's .import and both CREATE INDEX)."$'\n'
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

# ---- The other rows ---------------------------------------------------------------------------
# Each script builds into the same folder and uses the same cached tables.
if [ $others = 1 ]; then
  export BENCH_BUILD_DIR=$build BENCH_CACHE_DIR=$cache
  at=${size_list[${#size_list[@]}-1]}
  for script in "schema.sh --sizes $at" "sqlite_vtab.sh --sizes $at" "python_pandas.sh --sizes $at" \
                "write.sh --sizes 100000"; do
    echo
    say "bench/$script --runs $runs"
    # shellcheck disable=SC2086  # the words of $script are its name and its arguments
    "$root/bench/"$script --runs "$runs" || echo "bench/${script%% *} failed (status $?)"
  done
fi
[ "$same" != MISMATCH ]
