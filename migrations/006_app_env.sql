-- The environment variables of each app: a plain value as given, a secret's value sealed with
-- AES-256-GCM under a key of SECRETS_KEY_FILE ("v1:<key id>:<hex>", bound to the repository
-- id and the name). Safe to run at every start.
CREATE TABLE IF NOT EXISTS app_env (
    repo_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    secret INTEGER NOT NULL DEFAULT 0,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (repo_id, name)
);
-- A change of several variables is one statement, so that it is written all or nothing:
-- INSERT INTO app_env_change (repo_id, sets, unsets, updated_at), `sets` a JSON array of
-- [name, secret (0 or 1), stored value], `unsets` a JSON array of names.
CREATE VIEW IF NOT EXISTS app_env_change AS
    SELECT 0 AS repo_id, '[]' AS sets, '[]' AS unsets, '' AS updated_at WHERE 0;
CREATE TRIGGER IF NOT EXISTS app_env_change_apply INSTEAD OF INSERT ON app_env_change
BEGIN
    DELETE FROM app_env
        WHERE repo_id = NEW.repo_id AND name IN (SELECT value FROM json_each(NEW.unsets));
    INSERT INTO app_env (repo_id, name, secret, value, updated_at)
        SELECT NEW.repo_id, json_extract(s.value, '$[0]'), json_extract(s.value, '$[1]'),
               json_extract(s.value, '$[2]'), NEW.updated_at
        FROM json_each(NEW.sets) AS s WHERE 1
        ON CONFLICT (repo_id, name) DO UPDATE SET
            secret = excluded.secret, value = excluded.value, updated_at = excluded.updated_at;
END;
