-- Rows that are looked up by a key get a unique index on it, so that concurrent writers can no
-- longer store one key twice. Duplicates stored before are merged first: every reference moves to
-- the row with the smallest identifier, and the other rows are removed.

-- Scan types, by name.
UPDATE scan SET scantype_id = (
    SELECT MIN(k.id) FROM scantype t JOIN scantype k ON k.name = t.name WHERE t.id = scan.scantype_id)
WHERE scantype_id IN (SELECT id FROM scantype WHERE name IS NOT NULL);
DELETE FROM scantype WHERE name IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM scantype WHERE name IS NOT NULL GROUP BY name);
CREATE UNIQUE INDEX IF NOT EXISTS ux_scantype_name ON scantype (name);

-- Histogram summaries, by content checksum.
DELETE FROM chartsubmission WHERE hash IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM chartsubmission WHERE hash IS NOT NULL GROUP BY hash);
CREATE UNIQUE INDEX IF NOT EXISTS ux_chartsubmission_hash ON chartsubmission (hash);

-- Data rows, by name and content checksum. The configuration of a removed row goes with it.
UPDATE snapshot SET data_id = (
    SELECT MIN(k.id) FROM data d JOIN data k ON k.name = d.name AND k.hash = d.hash WHERE d.id = snapshot.data_id)
WHERE data_id IN (SELECT id FROM data WHERE name IS NOT NULL AND hash IS NOT NULL);
UPDATE snapshot SET comparison_data_id = (
    SELECT MIN(k.id) FROM data d JOIN data k ON k.name = d.name AND k.hash = d.hash
    WHERE d.id = snapshot.comparison_data_id)
WHERE comparison_data_id IN (SELECT id FROM data WHERE name IS NOT NULL AND hash IS NOT NULL);
DELETE FROM dataconfig WHERE data_id IN (
    SELECT id FROM data WHERE name IS NOT NULL AND hash IS NOT NULL AND id NOT IN (
        SELECT MIN(id) FROM data WHERE name IS NOT NULL AND hash IS NOT NULL GROUP BY name, hash));
DELETE FROM data WHERE name IS NOT NULL AND hash IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM data WHERE name IS NOT NULL AND hash IS NOT NULL GROUP BY name, hash);
CREATE UNIQUE INDEX IF NOT EXISTS ux_data_name_hash ON data (name, hash);

-- Models, by architecture and label.
UPDATE snapshot SET model_id = (
    SELECT MIN(k.id) FROM model m JOIN model k ON k.architecture = m.architecture AND k.label = m.label
    WHERE m.id = snapshot.model_id)
WHERE model_id IN (SELECT id FROM model WHERE architecture IS NOT NULL AND label IS NOT NULL);
DELETE FROM model WHERE architecture IS NOT NULL AND label IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM model WHERE architecture IS NOT NULL AND label IS NOT NULL GROUP BY architecture, label);
CREATE UNIQUE INDEX IF NOT EXISTS ux_model_architecture_label ON model (architecture, label);

-- Projects, by name: their snapshots and contributors move to the project kept.
UPDATE snapshot SET project_id = (
    SELECT MIN(k.id) FROM project p JOIN project k ON k.name = p.name WHERE p.id = snapshot.project_id)
WHERE project_id IN (SELECT id FROM project WHERE name IS NOT NULL);
UPDATE contributor SET project_id = (
    SELECT MIN(k.id) FROM project p JOIN project k ON k.name = p.name WHERE p.id = contributor.project_id)
WHERE project_id IN (SELECT id FROM project WHERE name IS NOT NULL);
DELETE FROM project WHERE name IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM project WHERE name IS NOT NULL GROUP BY name);
CREATE UNIQUE INDEX IF NOT EXISTS ux_project_name ON project (name);

-- Users, by user name: their projects and contributions move to the user kept.
UPDATE project SET owner_id = (
    SELECT MIN(k.id) FROM users u JOIN users k ON k.username = u.username WHERE u.id = project.owner_id)
WHERE owner_id IN (SELECT id FROM users WHERE username IS NOT NULL);
UPDATE contributor SET user_id = (
    SELECT MIN(k.id) FROM users u JOIN users k ON k.username = u.username WHERE u.id = contributor.user_id)
WHERE user_id IN (SELECT id FROM users WHERE username IS NOT NULL);
DELETE FROM users WHERE username IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM users WHERE username IS NOT NULL GROUP BY username);
CREATE UNIQUE INDEX IF NOT EXISTS ux_users_username ON users (username);
