"""Row and table checksums in plain Python: what `orva.datasets.utils.hash_columns` and
`hash_pandas_df` must return for every table."""
import hashlib

MASK_128 = 2**128 - 1


def hash_columns(row):
    """MD5 of the row's plain values written by str() and joined by "|", read as an integer."""
    text = "|".join(str(value) for value in row.to_list())
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def hash_pandas_df(df):
    """Sum of the row checksums modulo 2^128 (0 for a table without rows)."""
    if len(df) == 0:
        return 0
    return df.apply(hash_columns, axis=1).sum() & MASK_128
