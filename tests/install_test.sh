#!/usr/bin/env bash
# Test of the installation: `cmake --install` of the build into a temporary prefix, then, from what
# it installed, each program's --version (tbltool and every subcommand), a table built and both
# reports printed from it, the SQLite extension and the Python module reading it, the bash
# completion, and `man -l` on every man page without a warning from man. Skips (status 77) when
# `man` is not there.
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -uo pipefail
build=$1
source=$2
version=$3
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/dosdb-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
    cat "$prefix/install.log"
    echo "FAILED: cmake --install"
    exit 1
fi

# ---- What is installed where
for file in bin/tbltool bin/salesjnl bin/checkreg share/man/man1/tbltool.1.gz share/man/man1/salesjnl.1.gz \
    share/man/man1/checkreg.1.gz share/man/man5/dosdb.5.gz share/man/man7/dosdb_sqlite.7.gz share/man/man7/dosdb_python.7.gz \
    share/bash-completion/completions/tbltool \
    share/doc/dosdb/copyright share/doc/dosdb/changelog.Debian.gz; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
for program in tbltool salesjnl checkreg; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done

# ---- --version on the tool and on each subcommand
for sub in "" build dump check stat reindex schema; do
    out=$("$prefix/bin/tbltool" $sub --version 2>&1)
    [ "$out" = "tbltool $version" ] || fail "tbltool $sub --version printed '$out'"
done

# ---- The installed programs work together: a table built, both reports printed
work="$prefix/work"
mkdir -p "$work"
for table in item account; do
    "$prefix/bin/tbltool" build "$work/$table" --csv "$source/examples/$table.csv" \
        --schema "$source/examples/$table.schema" -q || fail "tbltool build $table"
done
(cd "$work" && "$prefix/bin/salesjnl" >salesjnl.txt 2>salesjnl.err)
grep -q "SALES JOURNAL" "$work/salesjnl.txt" || fail "salesjnl printed no journal"
[ -s "$work/salesjnl.err" ] && fail "salesjnl said: $(cat "$work/salesjnl.err")"
(cd "$work" && "$prefix/bin/checkreg" >checkreg.txt 2>checkreg.err)
[ -s "$work/checkreg.txt" ] || fail "checkreg printed nothing"
[ -s "$work/checkreg.err" ] && fail "checkreg said: $(cat "$work/checkreg.err")"

# ---- The SQLite extension: installed, and the sqlite3 shell loads it and reads the table in place
# (Each command's whole output is taken before it is looked at: a reader that stops early, such as
# `grep -q` or `head`, can kill the writer with SIGPIPE, which pipefail turns into a failure.)
extensions=$(find "$prefix" -name dosdb_sqlite.so)
extension=${extensions%%$'\n'*}
needed=""
[ -n "$extension" ] && needed=$(ldd "$extension" 2>&1 || true)
if [ -z "$extension" ]; then
    fail "dosdb_sqlite.so is not installed"
elif command -v sqlite3 >/dev/null 2>&1 && [[ $needed != *libasan* ]]; then
    # (A sanitizer build's extension needs the sanitizers' runtimes first: sqlite_shell_test loads that.)
    out=$(cd "$work" && sqlite3 :memory: ".load ${extension%.so}" \
        "CREATE VIRTUAL TABLE item USING dosdb(path='item')" "SELECT count(*) FROM item WHERE INVOICE = '10446'" 2>&1)
    [ "$out" = "3" ] || fail "the installed extension read: '$out'"
fi

# ---- The Python module: installed where the Debian python3 finds modules of the prefix, and it reads the table
modules=$(find "$prefix" -name 'dosdb.cpython-*.so')
module=${modules%%$'\n'*}
built=$(find "$build/python" -name 'dosdb.cpython-*.so' 2>/dev/null)
if [ -z "$built" ]; then
    echo "the Python module is not built (pybind11 is missing): not looked for"
elif [ -z "$module" ]; then
    fail "the Python module dosdb is not installed"
elif [ "${module#"$prefix"/lib/python3/dist-packages/}" = "$module" ]; then
    fail "the Python module is installed as $module, not in lib/python3/dist-packages"
elif [ -x /usr/bin/python3 ] && [[ $(ldd "$module" 2>&1 || true) != *libasan* ]]; then
    # (A sanitizer build's module needs the sanitizers' runtimes first: python_test loads that.)
    out=$(cd "$work" && PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c \
        'import dosdb; print(len(dosdb.Table("item")), next(iter(dosdb.Table("item").by("invoice_num")))["INVOICE"])' 2>&1)
    [ "$out" = "40 10401" ] || fail "the installed Python module read: '$out'"
fi

# ---- The bash completion: each case is the words typed and what must be offered
completion="$prefix/share/bash-completion/completions/tbltool"
bash -n "$completion" || fail "the completion script does not parse"
while IFS='|' read -r words expected; do
    got=$(cd "$work" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tbltool;
                                 echo "${COMPREPLY[*]}"' _ "$completion" $words "")
    [[ " $got " == *" $expected "* ]] || fail "completion of '$words' offered '$got', not '$expected'"
done <<'CASES'
tbltool|dump
tbltool|--version
tbltool dump demo --format|sqlite
tbltool stat demo --format|json
tbltool check demo --format|text
tbltool build t --csv x.csv --schema|auto
tbltool reindex demo --schema|auto
tbltool build|ITEM
tbltool build t --csv x.csv --delimiter|tab
tbltool build t --csv x.csv --empty|0
CASES

# ---- man -l on every page: it reads, names itself, and man has no warning about it
if ! command -v man >/dev/null 2>&1; then
    echo "man is not installed: the man pages are not read (scripts/deps.sh installs man-db)"
    [ "$failures" -eq 0 ] && exit 77
    exit 1
fi
while IFS='|' read -r page title sections; do
    out=$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$prefix/share/man/$page" 2>"$prefix/man.err")
    [ -s "$prefix/man.err" ] && fail "man warned about $page: $(cat "$prefix/man.err")"
    [[ $out == *"$title"* ]] || fail "$page does not begin as $title"
    for s in $sections; do
        grep -q "^${s//_/ }\$" <<<"$out" || fail "$page has no section '${s//_/ }'"
    done
done <<'CASES'
man1/tbltool.1.gz|TBLTOOL(1)|NAME SYNOPSIS TBLTOOL_BUILD TBLTOOL_DUMP TBLTOOL_CHECK TBLTOOL_STAT TBLTOOL_REINDEX TBLTOOL_SCHEMA EXIT_STATUS
man1/salesjnl.1.gz|SALESJNL(1)|NAME SYNOPSIS ENVIRONMENT FILES
man1/checkreg.1.gz|CHECKREG(1)|NAME SYNOPSIS ENVIRONMENT
man5/dosdb.5.gz|DOSDB(5)|NAME THE_DATA_FILE THE_INDEX_FILE DAMAGED_FILES
man7/dosdb_sqlite.7.gz|DOSDB_SQLITE(7)|NAME SYNOPSIS LOADING ARGUMENTS COLUMNS QUERY_PLANS WHAT_IT_WRITES DAMAGED_TABLES FILES
man7/dosdb_python.7.gz|DOSDB_PYTHON(7)|NAME SYNOPSIS LOADING OPENING_A_TABLE RECORDS_AND_VALUES PANDAS EXCEPTIONS
CASES

[ "$failures" -eq 0 ] || exit 1
echo "the installation works"
