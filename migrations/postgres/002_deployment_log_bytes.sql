-- Build logs are byte streams: whatever a build printed is kept as it was, including bytes
-- that are not UTF-8, which a text column in a UTF8 database refuses. Runs once: a column
-- that already holds bytes is left as it is.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM information_schema.columns
               WHERE table_schema = current_schema() AND table_name = 'deployments'
                 AND column_name = 'log' AND data_type = 'text') THEN
        ALTER TABLE deployments ALTER COLUMN log TYPE BYTEA USING convert_to(log, 'UTF8');
    END IF;
END
$$;
