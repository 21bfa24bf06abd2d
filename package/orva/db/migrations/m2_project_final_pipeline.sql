-- The project's final pipeline, as reported to it.
ALTER TABLE project ADD COLUMN final_pipeline_id VARCHAR;
