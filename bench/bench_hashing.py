"""Table checksum of a 10^6-row census table: the native hash_pandas_df against the plain-Python
reference and against pandas.util.hash_pandas_object (a 64-bit hash per row, the peer)."""
from pathlib import Path

import pandas as pd

from bench.reference import hashing as reference

ROWS = 1_000_000


def census():
    """The census sample: the packaged one when there is one, else the shared source table."""
    try:
        from orva import load_sample

        return load_sample("adultdataset")
    except ImportError:
        pass
    root = Path(__file__).resolve().parents[1]
    for base in (root.parent, root.parent.parent):
        path = base / "shared" / "data" / "adult" / "adult.csv"
        if path.exists():
            return pd.read_csv(path)
    raise FileNotFoundError("census sample not found")


def run(report):
    from orva.datasets.utils import hash_pandas_df

    sample = census()
    df = pd.concat([sample] * (ROWS // len(sample) + 1), ignore_index=True).iloc[:ROWS]
    assert hash_pandas_df(df.iloc[:20_000]) == reference.hash_pandas_df(df.iloc[:20_000])

    native, _ = report.measure(lambda: hash_pandas_df(df), repeat=5, number=1)
    peer, _ = report.measure(lambda: pd.util.hash_pandas_object(df, index=False), repeat=5, number=1)
    # The reference takes about a minute on this table: one round.
    ref, _ = report.measure(lambda: reference.hash_pandas_df(df), repeat=1, number=1)

    print(f"hashing/census {len(df)} rows x {df.shape[1]} columns")
    print(f"  reference (plain Python)    {ref:10.3f} s")
    print(f"  hash_pandas_object (pandas) {peer:10.3f} s")
    print(f"  hash_pandas_df (orva)       {native:10.3f} s")
    print(f"  orva vs reference: x{ref / native:.1f} faster (goal: at least x50)")
    print(f"  orva vs hash_pandas_object: {native / peer:.2f} of its time (goal: at most 2)")
