-- A starting scan counts the scans of its snapshot, and a finishing scan finds the configuration
-- rows of its scan: both look them up by these keys instead of reading the whole table.
CREATE INDEX IF NOT EXISTS ix_scan_snapshot_id ON scan (snapshot_id);
CREATE INDEX IF NOT EXISTS ix_scanconfig_scan_id ON scanconfig (scan_id);
