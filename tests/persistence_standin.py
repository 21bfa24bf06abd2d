"""Persistence for the tests of projects, snapshots and scans.

When the package registers its own persistence handlers (`orva.register_db_handlers`), the tests use
them. Otherwise `install()` registers stand-ins that write the same rows the real handlers write:
the project row, the snapshot row, the scan row when a scan starts and its results when it ends.
`EventLog` records every event raised while a test runs."""
import datetime

import orva
from orva.db import events
from orva.db.events import Events

_HANDLERS = []


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _session():
    from orva.db.models.session import get_session
    return get_session()


def store_created_project(project):
    from orva.db.models import Project
    session = _session()
    row = Project.to_db(session, project)
    session.add(row)
    session.commit()
    project.id = row.id


def store_updated_project(project):
    from orva.db.models import Project
    session = _session()
    row = session.get(Project, project.id)
    row.name = project.name
    row.selection_criteria = project._selection_criteria
    session.commit()


def store_created_snapshot(snapshot):
    from orva.db.models import Snapshot
    session = _session()
    row = Snapshot(name=snapshot.name, pipeline_id=snapshot.pipeline_id, run_id=snapshot.run_id,
                   project_id=snapshot.project.id, stage=snapshot.stage, status=snapshot.status,
                   significant_features=",".join(snapshot.significant_features))
    session.add(row)
    session.commit()
    snapshot.id = row.id


def scan_started(snapshot, scan_ref, scan_type):
    from orva.db.models import Scan, ScanStatus, ScanType
    session = _session()
    kind = session.query(ScanType).filter_by(name=scan_type.value).first()
    if kind is None:
        kind = ScanType(name=scan_type.value)
        session.add(kind)
    count = session.query(Scan).filter_by(snapshot_id=snapshot.id).count()
    row = Scan(name="Scan " + str(count + 1), snapshot_id=snapshot.id, start_time=_now(),
               status=ScanStatus.STARTED, type=kind)
    session.add(row)
    session.commit()
    scan_ref["scan"] = row


def _name(fn):
    return getattr(fn, "__name__", "") if fn is not None else ""


def scan_finished(_, scan_record, pipelines, scan_function=None):
    from orva.config import get_config, get_function_config
    from orva.db.models import Issue, IssueAggregate, ScanConfig, ScanStatus, Segment
    from orva.pipeline import PipelineState
    session = _session()
    scan_record.end_time = _now()
    failed = any(p.state != PipelineState.COMPLETE for p in pipelines)
    scan_record.status = ScanStatus.FAILED if failed else ScanStatus.COMPLETED
    for pipeline in pipelines:
        segments = []
        for s in pipeline.get_segments():
            row = Segment(name=str(s.name), business_rule=str(s.business_rule), volume=s.number_of_samples,
                          volume_percent_total=s.number_of_samples / max(s.total_number_of_samples or 1, 1),
                          metric_tag=":" + ":".join(s.tags or []) + ":", scan=scan_record)
            session.add(row)
            segments.append(row)
        for i in pipeline.get_issues_output():
            segment = next((r for r in segments if r.name == str(i.segment)), None)
            threshold = i.threshold or (None, None)
            session.add(Issue(issue=str(i.name), feature=i.feature or "", metric=_name(i.metric), measure=_name(i.measure),
                  metric_value=i.metric_value, measure_value=i.measure_value, lower_threshold=threshold[0],
                  upper_threshold=threshold[1], value="" if i.value is None else str(i.value),
                  record="" if i.record is None else str(i.record), segment=segment,
                              scan=scan_record))
        for a in pipeline.get_aggregate_issues():
            threshold = a.threshold or (None, None)
            session.add(IssueAggregate(issue_name=str(a.name), feature_count=len(a.features or []),
                           segment_count=len(a.segments or []), issues_tested_count=a.total_issues_tested,
                           issues_found_count=a.issues_found, metric=_name(a.metric), measure=_name(a.measure),
                           lower_threshold=threshold[0], upper_threshold=threshold[1],
                                       scan=scan_record))
    config = get_function_config() if scan_function is not None else None
    scan_record.config = ScanConfig(config=config if config is not None else get_config())
    session.add(scan_record)
    session.commit()


def store_updated_kpis(project, kpis):
    pass


_STANDINS = [
    (Events.PROJECT_CREATED, store_created_project),
    (Events.PROJECT_UPDATED, store_updated_project),
    (Events.PROJECT_KPIS_UPDATED, store_updated_kpis),
    (Events.SNAPSHOT_CREATED, store_created_snapshot),
    (Events.SCAN_STARTED, scan_started),
    (Events.SCAN_FINISHED, scan_finished),
]


def install():
    """Registers the stand-ins unless the package registers the real handlers."""
    if hasattr(orva, "register_db_handlers") or _HANDLERS:
        return
    for event, handler in _STANDINS:
        events.register_handler(event, handler)
        _HANDLERS.append(handler)


class EventLog:
    """Records every event raised while it is installed, with its arguments."""

    def __init__(self):
        self.calls = []

    def __call__(self, event, *args):
        self.calls.append((event, args))

    def of(self, event):
        return [args for e, args in self.calls if e == event]

    def __enter__(self):
        events.add_global_handler(self)
        return self

    def __exit__(self, *exc):
        events.remove_global_handler(self)
