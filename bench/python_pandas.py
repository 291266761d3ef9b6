#!/usr/bin/python3
# Times the Python module dosdb on one table: records into a pandas DataFrame (to_pandas, in
# stored order and in an index's order, with the schema given and inferred), pandas.DataFrame of
# the record dicts, and the record dicts alone. Run by bench/python_pandas.sh, which builds the
# module and the table; by hand: PYTHONPATH=BUILD/python python3 bench/python_pandas.py TABLE SCHEMA INDEX RUNS
import statistics
import sys
import time

import dosdb

try:
    import pandas
except ImportError:
    pandas = None


def timed(runs, work):
    times = []
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    table, schema, index, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    cases = [
        ("open (schema file)", lambda: dosdb.Table(table, schema=schema).close()),
        ("open (schema inferred)", lambda: dosdb.Table(table).close()),
        ("list(table): dicts, stored order", lambda: len(list(dosdb.Table(table, schema=schema)))),
        ("list(table.by(index)): dicts", lambda: len(list(dosdb.Table(table, schema=schema).by(index)))),
    ]
    if pandas is not None:
        cases += [
            ("to_pandas(), stored order", lambda: len(dosdb.Table(table, schema=schema).to_pandas())),
            ("to_pandas(by=index)", lambda: len(dosdb.Table(table, schema=schema).to_pandas(by=index))),
            ("to_pandas(), schema inferred", lambda: len(dosdb.Table(table).to_pandas())),
            ("pandas.DataFrame(iter(table))", lambda: len(pandas.DataFrame(iter(dosdb.Table(table, schema=schema))))),
        ]
    else:
        print("pandas is not installed (apt install python3-pandas): the DataFrame cases are left out")
    rows = len(dosdb.Table(table, schema=schema))
    print(f"{rows:,} records of {table}, median of {runs} runs")
    for name, work in cases:
        seconds, _ = timed(runs, work)
        rate = "" if name.startswith("open") else f"  {rows / seconds / 1e6:6.2f} M records/s"
        print(f"  {name:36} {seconds:8.3f} s{rate}")


main()
