-- Data-profile rows get a unique key on content checksum, feature and group condition (no
-- condition counts as the empty one), so that concurrent writers can no longer store one profile
-- twice. Rows stored twice before keep the one with the smallest identifier.
DELETE FROM datafeatureprofile WHERE hash IS NOT NULL AND feature IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM datafeatureprofile WHERE hash IS NOT NULL AND feature IS NOT NULL
    GROUP BY hash, feature, COALESCE(condition, ''));
CREATE UNIQUE INDEX IF NOT EXISTS ux_datafeatureprofile_key ON datafeatureprofile (hash, feature, COALESCE(condition, ''));
