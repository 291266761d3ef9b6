"""The Python module dosdb, run by the Debian python3 on tables that tbltool builds from examples/.

    python_test.py BUILD_DIR SOURCE_DIR     (ctest runs it with the module of BUILD_DIR/python)

What tbltool dump writes as JSON Lines is the oracle for the records and their order; the faults
are made by hand: a data file cut short, the index file of a smaller table, a schema that does not
fit.
"""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

BUILD, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(BUILD, "python"))
import dosdb  # noqa: E402

TBLTOOL = os.path.join(BUILD, "tools", "tbltool")
EXAMPLES = os.path.join(SOURCE, "examples")
ITEM_SCHEMA = os.path.join(EXAMPLES, "item.schema")


def tbltool(*args):
    return subprocess.run([TBLTOOL, *args], check=True, capture_output=True, text=True).stdout


def build(table, csv_file, schema, *more):
    tbltool("build", table, "--csv", csv_file, "--schema", schema, "-q", *more)


def dump(table, *more):
    """The records as tbltool dump gives them (JSON Lines), typed by item's schema."""
    out = tbltool("dump", table, "--schema", ITEM_SCHEMA, "--format", "jsonl", *more)
    return [json.loads(line) for line in out.splitlines()]


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dosdb-python-")
        cls.item = os.path.join(cls.dir, "item")
        build(cls.item, os.path.join(EXAMPLES, "item.csv"), ITEM_SCHEMA)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def copy(self, name):
        """A copy of table item under another name, for a test that damages it."""
        for ext in ("DB", "IDX"):
            shutil.copy(os.path.join(self.dir, f"ITEM.{ext}"), os.path.join(self.dir, f"{name.upper()}.{ext}"))
        return os.path.join(self.dir, name)


class Reading(Tables):
    def test_records_in_stored_order_with_their_types(self):
        with open(os.path.join(EXAMPLES, "item.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        for schema in (None, "auto", ITEM_SCHEMA):
            with self.subTest(schema=schema), dosdb.Table(self.item, schema=schema) as t:
                records = list(t)
                self.assertEqual(records, dump(self.item))
                self.assertEqual(len(records), len(rows))
                for rec, row in zip(records, rows):
                    self.assertEqual(list(rec), list(row))  # the header's order
                    self.assertEqual(rec["INVOICE"], row["INVOICE"])
                    self.assertIsInstance(rec["QUANTITY"], int)
                    self.assertEqual(rec["QUANTITY"], int(row["QUANTITY"]))
                    self.assertIsInstance(rec["PRICE"], float)
                    self.assertEqual(rec["PRICE"], float(row["PRICE"]))

    def test_the_order_of_an_index(self):
        with dosdb.Table(self.item) as t:
            for index in ("invoice_num", "INVOICE_NUM", "by_customer"):
                with self.subTest(index=index):
                    self.assertEqual(list(t.by(index)), dump(self.item, "--index", index.lower()))
            keys = [r["INVOICE"] for r in t.by("invoice_num")]
            self.assertEqual(keys, sorted(keys))

    def test_walks_of_one_index_at_once_each_give_every_record(self):
        with dosdb.Table(self.item) as t, dosdb.Table(self.item) as same:
            expected = dump(self.item, "--index", "invoice_num")
            a, b, c = t.by("invoice_num"), t.by("invoice_num"), same.by("invoice_num")
            got = [(next(a), next(b), next(c)) for _ in expected]
            self.assertEqual([g[0] for g in got], expected)
            self.assertEqual([g[1] for g in got], expected)
            self.assertEqual([g[2] for g in got], expected)
            for walk in (a, b, c):
                self.assertEqual(list(walk), [])

    def test_shape(self):
        with dosdb.Table(self.item) as t:
            self.assertEqual(len(t), 40)
            self.assertEqual(t.fields, ["DATE", "INVOICE", "MODEL", "CUSTOMER", "PRICE", "QUANTITY", "EXTENSION",
                                        "TAX", "TOTAL"])
            self.assertEqual(t.types["QUANTITY"], "short")
            self.assertEqual(t.types["TOTAL"], "double")
            self.assertEqual(t.types["MODEL"], "text")
            self.assertEqual(t.indexes, {"invoice_num": ["INVOICE"], "by_customer": ["CUSTOMER", "DATE"]})
        with dosdb.Table(self.item, schema="raw") as t:
            self.assertEqual(set(t.types.values()), {None})
            first = next(iter(t))
            self.assertEqual(first["INVOICE"], b"10446")
            self.assertIsInstance(first["PRICE"], bytes)

    def test_close(self):
        t = dosdb.Table(self.item)
        walk = iter(t)
        next(walk)
        other = dosdb.Table(self.item)  # the same files, open twice
        t.close()
        self.assertTrue(t.closed)
        with self.assertRaisesRegex(dosdb.Error, "is closed"):
            next(walk)
        with self.assertRaisesRegex(dosdb.Error, "is closed"):
            len(t)
        self.assertEqual(len(list(other.by("invoice_num"))), 40)
        other.close()

    def test_a_path_object(self):
        import pathlib
        with dosdb.Table(pathlib.Path(self.item), schema=pathlib.Path(ITEM_SCHEMA)) as t:
            self.assertEqual(len(list(t)), 40)

    def test_a_schema_whose_types_do_not_fit_gives_bytes_and_says_so(self):
        schema = os.path.join(self.dir, "long_quantity.schema")
        with open(ITEM_SCHEMA) as f, open(schema, "w") as out:
            out.write(f.read().replace("QUANTITY short", "QUANTITY long"))
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            records = list(dosdb.Table(self.item, schema=schema))
        self.assertEqual(records[0]["QUANTITY"], b"\x01\x80\x01")  # the stored string of short 1
        self.assertEqual([w.category for w in seen], [dosdb.DataWarning])
        self.assertIn("field QUANTITY (long): 40 values do not decode as a long", str(seen[0].message))


class ForeignRecords(Tables):
    """A data file as another program may write it: records with fewer or more fields than the
    header, a deleted record and a length word of 0 between them; no index file."""

    def test_records_as_they_are(self):
        names = b"A\0B\0"
        records = [b"x\0\x07\x80\x01\0", b"short\0", b"", b"-gone\0\x01\x00\0", b"y\0\x02\x80\x01\0extra\0"]
        data = bytearray(len(names).to_bytes(2, "little") + (2).to_bytes(2, "little") + names)
        for body in records:
            length = -len(body) if body.startswith(b"-") else len(body)
            data += length.to_bytes(2, "little", signed=True) + body
        with open(os.path.join(self.dir, "FOREIGN.DB"), "wb") as f:
            f.write(data)
        schema = os.path.join(self.dir, "foreign.schema")
        with open(schema, "w") as f:
            f.write("field A text\nfield B short\n")
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            with dosdb.Table(os.path.join(self.dir, "foreign"), schema=schema) as t:
                self.assertEqual(list(t), [{"A": "x", "B": 7}, {"A": "short", "B": None}, {"A": "y", "B": 2}])
                self.assertEqual(len(t), 3)
                self.assertEqual(t.indexes, {})
        self.assertEqual([w.category for w in seen], [dosdb.DataWarning])
        self.assertIn("the record holds 1 field, the header names 2", str(seen[0].message))


class Encoding(Tables):
    TEXT = "Café Ümlaut ╔═╗ ñ"

    def test_code_pages(self):
        path = os.path.join(self.dir, "enc.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("NAME,N\n" + self.TEXT + ",1\n")
        schema = os.path.join(self.dir, "enc.schema")
        with open(schema, "w") as f:
            f.write("field NAME text\nfield N short\nindex by_name 1 NAME\n")
        table = os.path.join(self.dir, "enc")
        build(table, path, schema, "--encoding", "437")
        stored = self.TEXT.encode("cp437")
        for encoding, expected in (("437", self.TEXT), ("CP437", self.TEXT), ("850", stored.decode("cp850")),
                                   (None, stored.decode("utf-8", "surrogateescape"))):
            with self.subTest(encoding=encoding), dosdb.Table(table, schema=schema, encoding=encoding) as t:
                self.assertEqual([r["NAME"] for r in t], [expected])
                self.assertEqual([r["NAME"] for r in t.by("by_name")], [expected])
        with dosdb.Table(table, schema=schema) as t:
            self.assertEqual(next(iter(t))["NAME"].encode("utf-8", "surrogateescape"), stored)

    def test_encodings_that_are_refused(self):
        for encoding, words in (("nonsense", 'unknown encoding "nonsense"'), ("CP037", "does not keep ASCII")):
            with self.subTest(encoding=encoding):
                with self.assertRaises(dosdb.EncodingError) as e:
                    dosdb.Table(self.item, encoding=encoding)
                self.assertIn(words, str(e.exception))
                self.assertIsInstance(e.exception, LookupError)


class Errors(Tables):
    def test_a_missing_table(self):
        with self.assertRaises(dosdb.TableNotFoundError) as e:
            dosdb.Table(os.path.join(self.dir, "nothere"))
        self.assertIsInstance(e.exception, FileNotFoundError)
        self.assertIsInstance(e.exception, dosdb.Error)
        self.assertEqual(e.exception.errno, 2)
        self.assertEqual(str(e.exception),
                         os.path.join(self.dir, "NOTHERE.DB") + ": cannot open: No such file or directory")

    def test_a_file_that_is_no_table(self):
        with open(os.path.join(self.dir, "NOTES.DB"), "w") as f:
            f.write("x")
        with self.assertRaisesRegex(dosdb.DamagedTableError, r"NOTES\.DB: "):
            dosdb.Table(os.path.join(self.dir, "notes"), schema=ITEM_SCHEMA)

    def test_an_unknown_index(self):
        with dosdb.Table(self.item) as t:
            with self.assertRaises(dosdb.NoSuchIndexError) as e:
                t.by("by_date")
            self.assertIsInstance(e.exception, LookupError)
            self.assertIn('has no index "by_date" (its indexes: by_customer, invoice_num)', str(e.exception))

    def test_a_missing_index_file(self):
        table = self.copy("noidx")
        os.remove(os.path.join(self.dir, "NOIDX.IDX"))
        with dosdb.Table(table, schema=ITEM_SCHEMA) as t:
            self.assertEqual(len(list(t)), 40)
            self.assertEqual(t.indexes, {})
            with self.assertRaisesRegex(dosdb.NoSuchIndexError, r'NOIDX\.IDX does not exist, so the table has no '
                                                                r'index "invoice_num"'):
                t.by("invoice_num")

    def test_schemas_that_do_not_describe_the_table(self):
        wrong = os.path.join(self.dir, "wrong.schema")
        with open(wrong, "w") as f:
            f.write("field DATE text\nfield PRICE double\n")
        for schema, words in ((wrong, "does not describe the table"),
                              (os.path.join(self.dir, "none.schema"), "none.schema")):
            with self.subTest(schema=schema):
                with self.assertRaisesRegex(dosdb.SchemaError, words):
                    dosdb.Table(self.item, schema=schema)

    def test_a_data_file_cut_short(self):
        table = self.copy("cut")
        data = os.path.join(self.dir, "CUT.DB")
        os.truncate(data, os.path.getsize(data) - 5)
        for order in (None, "invoice_num"):
            with self.subTest(order=order), dosdb.Table(table, schema=ITEM_SCHEMA) as t:
                walk = iter(t) if order is None else t.by(order)
                got = []
                with self.assertRaises(dosdb.DamagedTableError) as e:
                    for rec in walk:
                        got.append(rec)
                if order is None:
                    # Every record before the damage, then where and why it stopped.
                    self.assertEqual(len(got), 39)
                    self.assertRegex(str(e.exception), r"CUT\.DB: offset \d+: the record's length word says \d+ "
                                                       r"bytes, but only \d+ are left in the file")
                else:
                    self.assertIn("CUT.IDX", str(e.exception))
                with self.assertRaises(dosdb.DamagedTableError):
                    next(walk)  # and again, never an end that looks complete

    def test_the_index_file_of_another_table(self):
        with open(os.path.join(EXAMPLES, "item.csv")) as f:
            lines = f.readlines()
        # The first ten records of item: its keys name the first ten records of item's data
        # file, and no more. The records of item the other way round: its keys name places inside
        # item's records.
        for name, rows, words in (("small", lines[1:11], 'gave 10 records, but the data file holds 40'),
                                  ("reversed", lines[:0:-1], "which is not the start of a live record")):
            with self.subTest(name=name):
                other_csv = os.path.join(self.dir, name + ".csv")
                with open(other_csv, "w") as f:
                    f.writelines(lines[:1] + rows)
                build(os.path.join(self.dir, name), other_csv, ITEM_SCHEMA)
                table = self.copy("other")
                shutil.copy(os.path.join(self.dir, name.upper() + ".IDX"), os.path.join(self.dir, "OTHER.IDX"))
                with dosdb.Table(table, schema=ITEM_SCHEMA) as t:
                    with self.assertRaises(dosdb.DamagedTableError) as e:
                        list(t.by("invoice_num"))
                    self.assertIn('OTHER.IDX: index "invoice_num": ', str(e.exception))
                    self.assertIn(words, str(e.exception))


class Pandas(Tables):
    def setUp(self):
        try:
            import pandas  # noqa: F401
        except ImportError:
            self.skipTest("pandas is not installed (apt install python3-pandas)")

    def test_to_pandas(self):
        import pandas
        with dosdb.Table(self.item) as t:
            for by in (None, "invoice_num"):
                with self.subTest(by=by):
                    frame = t.to_pandas(by=by)
                    records = list(t) if by is None else list(t.by(by))
                    self.assertTrue(frame.equals(pandas.DataFrame(records)))
                    self.assertEqual(list(frame.columns), t.fields)
                    self.assertEqual(str(frame["QUANTITY"].dtype), "int64")
                    self.assertEqual(str(frame["PRICE"].dtype), "float64")
            self.assertTrue(pandas.DataFrame(iter(t)).equals(t.to_pandas()))
            self.assertTrue(t.by("by_customer").to_pandas().equals(pandas.DataFrame(list(t.by("by_customer")))))


    def test_columns_of_many_values(self):
        # More distinct texts than a column shares objects for; and a short field whose stored
        # strings decode to two bytes up to a point and to three after it, so that a column of
        # int64 becomes one of objects part way.
        import pandas
        path = os.path.join(self.dir, "many.csv")
        with open(path, "w") as f:
            f.write("NAME,N\n" + "".join(f"name {i % 5000},{'ab' if i < 100 else 'abc'}\n" for i in range(6000)))
        built = os.path.join(self.dir, "many_text.schema")
        with open(built, "w") as f:
            f.write("field NAME text\nfield N text\n")
        table = os.path.join(self.dir, "many")
        build(table, path, built)
        schema = os.path.join(self.dir, "many.schema")
        with open(schema, "w") as f:
            f.write("field NAME text\nfield N short\n")
        with warnings.catch_warnings(record=True) as seen, dosdb.Table(table, schema=schema) as t:
            warnings.simplefilter("always")
            frame = t.to_pandas()
            self.assertTrue(frame.equals(pandas.DataFrame(list(t))))
        self.assertEqual(frame["NAME"][5999], "name 999")
        self.assertEqual(list(frame["N"][98:102]), [0x6261, 0x6261, b"abc", b"abc"])
        self.assertIn("field N (short): 5900 values do not decode", str(seen[0].message))


class WithoutPandas(Tables):
    def test_to_pandas_says_what_is_missing(self):
        saved = sys.modules.get("pandas")
        sys.modules["pandas"] = None  # an import of it fails
        try:
            with dosdb.Table(self.item) as t:
                with self.assertRaisesRegex(ImportError, "to_pandas needs pandas, which is not installed"):
                    t.to_pandas()
        finally:
            if saved is None:
                del sys.modules["pandas"]
            else:
                sys.modules["pandas"] = saved


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
