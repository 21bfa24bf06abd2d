"""Encoding the dashboard upload of a finished scan, over a snapshot's life: orva's upload encoder
(rows encoded once, kept until they change) against the former way (bench/reference/upload.py:
every row reachable from the scan read and encoded anew at each upload), for the N-th scan of one
snapshot. Each scan holds 40 segments (with parents), 6 metrics, 10 issues and a configuration,
about as a root-cause scan stores them. The body is built exactly as it is posted; the post
itself costs the same either way and is left out."""
import os
import statistics
import tempfile
import time

from bench.reference import upload as reference

CHECKPOINTS = (1, 4, 16, 32, 64)
SEGMENTS, METRICS, ISSUES = 40, 6, 10


def _database():
    import sqlalchemy as sa
    from sqlalchemy.orm import scoped_session, sessionmaker

    from orva.db.models import Base
    from orva.db.serializer import json_serializer

    path = os.path.join(tempfile.mkdtemp(prefix="orva-bench-upload-"), "bench.db")
    engine = sa.create_engine(f"sqlite:///{path}", json_serializer=json_serializer)
    Base.metadata.create_all(engine)
    return engine, scoped_session(sessionmaker(bind=engine))


def _finished_scan(db, snapshot, kind, number):
    from orva.db.models.scan import Issue, Metric, Scan, ScanConfig, ScanStatus, Segment

    scan = Scan(name=f"Scan {number}", snapshot=snapshot, type=kind, status=ScanStatus.STARTED)
    db.add(scan)
    db.commit()
    segments = []
    for n in range(SEGMENTS):
        parent = segments[(n - 1) // 2] if n else None
        segments.append(Segment(name=f"segment {n}", business_rule=f"`age` > {n}", volume=100.0 + n,
                                volume_percent_total=n / SEGMENTS, metric_tag=":accuracy:", parent=parent))
    scan.segments = segments
    scan.metrics = [Metric(name=f"metric {n}", value=n / 7) for n in range(METRICS)]
    scan.issues = [Issue(issue="accuracy_below_threshold", feature="age", metric="accuracy", metric_value=0.5,
                         segment=segments[n], lower_threshold=0.9, upper_threshold=1.0) for n in range(ISSUES)]
    scan.config = ScanConfig(config={"thresholds": {"accuracy": [0.9, 1.0]}, "minimum_segment_size": 30})
    scan.status = ScanStatus.COMPLETED
    db.commit()
    return scan


def run(report):
    from orva.db.models import Project, Snapshot, User
    from orva.db.models.scan import ScanType
    from orva.saas import serialize

    engine, db = _database()
    exclude = {User}
    token = "token"
    snapshot = Snapshot(name="census", project=Project(name="bench", owner=User(username="u")))
    kind = ScanType(name="accuracy_metrics_rca")
    db.add_all([snapshot, kind])
    db.commit()

    def ours(scan):
        fresh = not db().in_transaction()
        db.add(scan)
        tree = serialize._upload_tree_json(scan, exclude, fresh)
        return ('{"record": ' + tree + ', "token": ' + serialize._json.dumps(token) + "}").encode("utf-8")

    print(f"upload: body of the N-th finished scan of one snapshot ({SEGMENTS} segments, {METRICS} metrics, "
          f"{ISSUES} issues per scan)")
    print(f"  {'N':>4} {'rows':>7} {'former way':>12} {'orva':>10} {'ratio':>8}")
    first = None
    for number in range(1, max(CHECKPOINTS) + 1):
        scan = _finished_scan(db, snapshot, kind, number)
        # Every scan is uploaded when it finishes, as the persistence handlers do.
        start = time.perf_counter()
        body = ours(scan)
        mine = time.perf_counter() - start
        db.commit()
        if number not in CHECKPOINTS:
            continue
        times = []
        for _ in range(3):
            db.expire_all()  # as after the commit that precedes each upload
            start = time.perf_counter()
            former = reference.upload_body(scan, exclude, token)
            times.append(time.perf_counter() - start)
            db.commit()
        assert former == body, "the encoded bodies differ"
        ref = statistics.median(times)
        rows = sum(len(table) for table in __import__("json").loads(body)["record"].values())
        first = first or (ref, mine)
        print(f"  {number:>4} {rows:>7} {ref * 1e3:10.1f} ms {mine * 1e3:8.2f} ms {ref / mine:7.1f}x"
              f"   growth since N=1: former x{ref / first[0]:.1f}, orva x{mine / first[1]:.1f}")
    db.remove()
    engine.dispose()
