"""Storing a finished scan: orva's handler (result rows inserted table by table as plain rows)
against the former way (bench/reference/scan_storage.py: mapped objects hung on the scan's
relationships, written by the unit of work), for a root-cause scan's results of 50 to 800 segments
in a tree (each with its parent), one issue per segment and a few metrics. Both store the same rows;
the run checks that before timing.

`python -m bench scan_storage`.
"""
import os
import tempfile
import time
import types

from bench.reference import scan_storage as reference

SIZES = (50, 200, 800)


def _database():
    import sqlalchemy as sa
    from sqlalchemy.orm import scoped_session, sessionmaker

    from orva.db.migrate import migrate
    from orva.db.serializer import json_serializer

    path = os.path.join(tempfile.mkdtemp(prefix="orva-bench-storage-"), "bench.db")
    engine = sa.create_engine(f"sqlite:///{path}", json_serializer=json_serializer)
    registry = scoped_session(sessionmaker(bind=engine))
    migrate(engine, registry)
    return registry


def _pipeline(size):
    from orva.metrics import accuracy
    from orva.pipeline import Pipeline, PipelineState
    from orva.pipeline_output import Issue, IssueAggregate, Segment

    p = Pipeline("rca", [])
    for n in range(size):
        parent = f"raw {(n - 1) // 2}" if n else None
        p.add_segment(Segment(f"{n}", f"`age` > {n}", None, {"accuracy"}, number_of_samples=100 + n,
                              total_number_of_samples=10_000, raw_business_rule=f"raw {n}",
                              parent_segment_business_rule=parent))
        p.add_issue(Issue(name="accuracy_RCA_below_threshold", feature="age", segment=f"{n}", metric=accuracy,
                          metric_value=0.5 + n / 10_000, threshold=(0.8, 1.0)))
    p.add_aggregate_issue(IssueAggregate("accuracy_RCA_below_threshold", metric=accuracy, features={"age"},
                                         segments={str(n) for n in range(size)}, total_issues_tested=size,
                                         issues_found=size))
    p.store.metrics = {"accuracy": 0.9, "f1": 0.8}
    p.state = PipelineState.COMPLETE
    return p


def _started(registry):
    from orva.db.models.scan import Scan, ScanStatus

    scan = Scan(name="Scan", snapshot_id=None, status=ScanStatus.STARTED)
    registry.add(scan)
    registry.commit()
    return scan


def _stored(registry, scan_id):
    """What a scan's rows hold, identifiers aside (parents and segments by name)."""
    from orva.db.models import Scan

    registry.expire_all()
    scan = registry.get(Scan, scan_id)
    segments = sorted((s.name, s.business_rule, s.volume, s.volume_percent_total, s.metric_tag,
                       s.parent.name if s.parent else None) for s in scan.segments)
    issues = sorted((i.issue, i.feature, i.metric, i.metric_value, i.segment.name if i.segment else None,
                     i.lower_threshold, i.upper_threshold) for i in scan.issues)
    metrics = sorted((m.name, m.value) for m in scan.metrics)
    aggregates = [(a.issue_name, a.segment_count, a.issues_found_count) for a in scan.issuesaggregate]
    return segments, issues, metrics, aggregates


def run(report):
    import orva.db.handlers as handlers
    from orva.db.events import Events, handle_event

    registry = _database()
    handlers.get_session = lambda: registry  # the handlers write to the bench's own database
    for size in SIZES:
        pipeline = _pipeline(size)

        def ours():
            scan = _started(registry)
            handle_event(Events.SCAN_FINISHED, types.SimpleNamespace(id=None), scan, [pipeline], None)
            return scan.id

        def former():
            scan = _started(registry)
            reference.store_finished_scan(registry, scan, [pipeline], None)
            return scan.id

        assert _stored(registry, ours()) == _stored(registry, former())
        report.compare(f"{size} segments with parents, {size} issues", former, {"orva": ours}, repeat=3)
