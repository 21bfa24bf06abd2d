"""The former way of storing a finished scan: every result row built as a mapped object and hung on
the scan's relationships (segments with their parents, issues with their segment), written by the
session's unit of work at commit."""
from orva.db.models.scan import Issue, IssueAggregate, Metric, ScanConfig, ScanStatus, Segment


def _plain(v):
    import numpy as np
    return v.item() if isinstance(v, np.generic) else v


def _name(fn):
    return fn.__name__ if fn else ""


def _text(v):
    return "" if v is None else str(v)


def store_finished_scan(session, scan, pipelines, config):
    from datetime import datetime
    from orva.pipeline import PipelineState
    from orva.pipeline_output import find_segment_parent

    scan.end_time = datetime.utcnow()
    scan.status = ScanStatus.COMPLETED
    if any(p.state != PipelineState.COMPLETE for p in pipelines):
        scan.status = ScanStatus.FAILED
    segments = []
    for pipeline in pipelines:
        found = pipeline.get_segments()
        by_rule = {}
        for s in found:
            row = Segment(name=str(s.name), business_rule=str(s.business_rule), volume=_plain(s.volume),
                          volume_percent_total=_plain(s.volume_percent_total), metric_tag=":" + ":".join(s.tags) + ":")
            by_rule[s.business_rule] = row
            segments.append(row)
        for s in found:
            parent = find_segment_parent(s, found)
            by_rule[s.business_rule].parent = None if parent is None else by_rule[parent.business_rule]
    scan.segments = segments
    metrics, issues, aggregates = [], [], []
    for pipeline in pipelines:
        for name, value in pipeline.store.get("metrics", {}).items():
            metrics.append(Metric(name=name, value=_plain(value)))
        for i in pipeline.get_issues_output():
            segment = next((r for r in segments if str(r.name) == str(i.segment)), None)
            issues.append(Issue(issue=str(i.name), feature=_text(i.feature), metric=_name(i.metric),
                                metric_value=_plain(i.metric_value), measure=_name(i.measure),
                                measure_value=_plain(i.measure_value), segment=segment,
                                lower_threshold=_plain(i.threshold[0]), upper_threshold=_plain(i.threshold[1]),
                                value=_text(i.value), record=_text(i.record)))
        for a in pipeline.get_aggregate_issues():
            aggregates.append(IssueAggregate(issue_name=str(a.name), feature_count=len(a.features),
                                             segment_count=len(a.segments),
                                             issues_tested_count=_plain(a.total_issues_tested),
                                             issues_found_count=_plain(a.issues_found), metric=_name(a.metric),
                                             measure=_name(a.measure), lower_threshold=_plain(a.threshold[0]),
                                             upper_threshold=_plain(a.threshold[1]), params=list(a.features)))
    scan.metrics, scan.issues, scan.issuesaggregate = metrics, issues, aggregates
    scan.config = ScanConfig(config=config)
    session.add(scan)
    session.commit()
