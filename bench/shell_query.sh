#!/usr/bin/env bash
# Prints the sqlite3 shell script that makes the text of salesjnl or checkreg from the benchmark's
# SQLite database: one window-function query over an index on the report's key (NOCASE, which
# orders these keys, digits and a void mark, as our key order does; equal keys by rowid), the
# record numbers in signed 16-bit arithmetic, the page titles and the running totals from the
# window, every line made with the shell's printf(). The shell prints each row as it is: no
# separators, no headers.
#
#   bench/shell_query.sh salesjnl|checkreg [--plan]
#
# The database needs the index first (bench/run.sh makes it):
#   CREATE INDEX item_invoice_nocase ON item(invoice COLLATE NOCASE)
#   CREATE INDEX account_check_nocase ON account(check_no COLLATE NOCASE)
# --plan prints the query under EXPLAIN QUERY PLAN instead.
set -euo pipefail

report=${1:?usage: shell_query.sh salesjnl|checkreg [--plan]}
plan=${2:-}
nl=$'\n' tab=$'\t' ff=$'\f'
stars76="${nl}****************************************************************************${nl}"
closing="****************************************************************************${nl}"
# The signed 16-bit value of record number N.
num() { echo "((($1) + 32768) % 65536 - 32768)"; }

case $report in
  salesjnl)
    title="*****************************SALES JOURNAL***********************${nl}${nl}"
    page_title="${ff}****************************SALES JOURNAL**************************************${nl}${nl}"
    stars69="${nl}*********************************************************************${nl}${nl}"
    block="RECORD NUMBER  %d ${tab}${tab}DATE: %s${nl}INVOICE NUMBER: %s${tab}${tab}MODEL NUMBER: %s${nl}CUSTOMER: %s${tab}${tab}${tab}PRICE: %.2f${nl}QUANTITY: %d${tab}${tab}${tab}EXTENSION: %.2f${nl}TAX: %.2f${nl}"
    totals="TOTAL EXTENSION:  %.2f${tab}TOTAL TAX:  %.2f${tab}TOTAL SALES:  %.2f"
    query="SELECT CASE WHEN n = 1 THEN '$title' ELSE '' END
  || printf('$block', $(num n), date, invoice, model, customer, price, quantity, extension, tax)
  || printf('TOTAL SALE: %.2f', total)
  || CASE WHEN n = 1 THEN '$stars76'
     ELSE '$stars69' || '$stars76'
          || CASE WHEN $(num n+1) <> 0 AND $(num n+1) % 6 = 0 THEN '$page_title' ELSE '' END END
  || CASE WHEN n = cnt THEN '$closing' || printf('$totals', se, st, ss) ELSE '' END
FROM (SELECT date, invoice, model, customer, price, quantity, extension, tax, total,
             row_number() OVER w AS n, (SELECT count(*) FROM item) AS cnt,
             sum(extension) OVER w AS se, sum(tax) OVER w AS st, sum(total) OVER w AS ss
      FROM item WINDOW w AS (ORDER BY invoice COLLATE NOCASE, rowid ROWS UNBOUNDED PRECEDING));"
    ;;
  checkreg)
    title="****************************CHECK REGISTER**********************************${nl}${nl}"
    page_title="${ff}****************************CHECK REGISTER**************************************${nl}${nl}"
    block="RECORD NUMBER  %d${tab}DATE PURCHASED: %s${nl}CHECK NUMBER: %s${tab}VENDOR: %44s${nl}EXPENSE: %.2f${tab}${tab}EXPENSE TYPE: %s${nl}COMMENT: %s"
    query="SELECT CASE WHEN n = 1 THEN '$title' ELSE '' END
  || printf('$block', $(num n), date, check_no, vendor, expense, type, comment)
  || '$stars76'
  || CASE WHEN n > 1 AND $(num n+1) <> 0 AND $(num n+1) % 11 = 0 THEN '$page_title' ELSE '' END
  || CASE WHEN n = cnt THEN '$closing' || printf('TOTAL:  %.2f', se) ELSE '' END
FROM (SELECT date, check_no, vendor, expense, type, comment,
             row_number() OVER w AS n, (SELECT count(*) FROM account) AS cnt, sum(expense) OVER w AS se
      FROM account WINDOW w AS (ORDER BY check_no COLLATE NOCASE, rowid ROWS UNBOUNDED PRECEDING));"
    ;;
  *) echo "shell_query.sh: unknown report $report" >&2; exit 2 ;;
esac

if [ "$plan" = --plan ]; then
  echo "EXPLAIN QUERY PLAN $query"
else
  printf '.headers off\n.mode list\n.separator "" ""\n.nullvalue ""\n%s\n' "$query"
fi
