"""The former way of encoding a dashboard upload: every row reachable from the uploaded row is read
and encoded anew at every upload (a snapshot's earlier scans with all their rows included), then the
whole body is encoded at once."""
import datetime
import enum
import json
import math

import sqlalchemy

IGNORE_RELATIONS = (("project", "snapshots"),)


def _value(value):
    """(keep, converted value) of one column value."""
    if isinstance(value, datetime.datetime):
        return True, value.isoformat()
    if isinstance(value, enum.Enum):
        return True, value.name
    if isinstance(value, bytes):
        return False, None
    if isinstance(value, float) and not math.isfinite(value):
        return True, str(value)
    return True, value


def _ref(row):
    return {"__tablename__": row.__tablename__, "id": row.id}


def object_tree(record, exclude, tree=None):
    """The record tree: table name -> row identifier -> entry of columns and references, every row
    reached once, in the order of first visit."""
    top = tree is None
    tree = {} if top else tree
    table, key = record.__tablename__, record.id
    if key in tree.get(table, {}):
        return tree
    tree.setdefault(table, {}).setdefault(key, {})
    mapper = sqlalchemy.inspect(type(record))
    entry = {}
    for column in mapper.columns:
        keep, value = _value(getattr(record, column.name))
        if keep:
            entry[column.name] = value
    for relation in mapper.relationships:
        if (table, relation.key) in IGNORE_RELATIONS:
            continue
        related = getattr(record, relation.key)
        if related is None:
            continue
        if relation.uselist:
            refs = []
            for item in related:
                if type(item) in exclude:
                    break
                object_tree(item, exclude, tree)
                refs.append(_ref(item))
            else:
                entry[relation.key] = refs
        elif type(related) not in exclude:
            object_tree(related, exclude, tree)
            entry[relation.key] = _ref(related)
    tree[table][key] = entry
    return tree


def upload_body(record, exclude, token):
    """The bytes posted for `record`."""
    return json.dumps({"record": object_tree(record, exclude), "token": token}, allow_nan=False).encode("utf-8")
