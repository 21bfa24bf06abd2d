"""Writes the sample tables of package/orva/sample_data from the census-income table (adult.csv).

    .venv/bin/python scripts/make_sample_data.py PATH/TO/adult.csv

The tables, all with the target column renamed "income":
- adultdataset.csv: every record, as in the source;
- adultdata.pkl: the same table, pickled (see below);
- encoded_adult.csv: every record, each text column replaced by its label codes (the position of
  the value among the column's distinct values in ascending text order);
- adult_data_sampled.csv: SAMPLE_ROWS records drawn with the seed SEED, in their original order.

The pickle must load with every pandas 2.x (on NumPy 1.x or 2.x), whichever version wrote it. A
DataFrame pickled the usual way refers to pandas' and NumPy's internals (block managers, array
reconstructors), which move between versions. This one is written in a fixed form instead: one call
of `pandas.core.frame.DataFrame` on a dict of plain Python lists of ints and strings, so that the
file names no other global. Loading it builds the table through the public constructor, which
infers the same types as `read_csv` (int64 for the number columns, object for the text columns).
"""
import csv
import pickle
import random
import re
import sys
from pathlib import Path

import pandas as pd

SAMPLE_ROWS = 5000
SEED = 2
TARGET = "income"
OUT = Path(__file__).resolve().parent.parent / "package" / "orva" / "sample_data"


def read_table(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header = [TARGET if name == "class" else name for name in rows[0]]
    return header, rows[1:]


def write_csv(path, header, rows):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)


def number_columns(header, rows):
    integer = re.compile(r"-?\d+\Z")
    return {i for i in range(len(header)) if all(integer.match(row[i]) for row in rows)}


def label_codes(values):
    classes = sorted(set(values))
    code = {value: i for i, value in enumerate(classes)}
    return [code[v] for v in values]


class _Table:
    """The columns of a table, pickled as a call of the DataFrame constructor."""

    def __init__(self, columns):
        self.columns = columns


class _TablePickler(pickle.Pickler):
    def reducer_override(self, obj):
        if type(obj) is _Table:
            return pd.DataFrame, (obj.columns,)
        return NotImplemented


def write_pickle(path, header, rows, numbers):
    strings = {}  # one object per distinct text, so that the pickle refers back to it
    columns = {}
    for i, name in enumerate(header):
        values = [row[i] for row in rows]
        if i in numbers:
            columns[name] = [int(v) for v in values]
        else:
            columns[name] = [strings.setdefault(v, v) for v in values]
    with open(path, "wb") as f:
        _TablePickler(f, protocol=4).dump(_Table(columns))


def main(source):
    header, rows = read_table(source)
    numbers = number_columns(header, rows)
    write_csv(OUT / "adultdataset.csv", header, rows)
    write_pickle(OUT / "adultdata.pkl", header, rows, numbers)

    encoded = [[row[i] for row in rows] if i in numbers else label_codes([row[i] for row in rows])
               for i in range(len(header))]
    write_csv(OUT / "encoded_adult.csv", header, zip(*encoded))

    chosen = sorted(random.Random(SEED).sample(range(len(rows)), SAMPLE_ROWS))
    write_csv(OUT / "adult_data_sampled.csv", header, [rows[i] for i in chosen])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
