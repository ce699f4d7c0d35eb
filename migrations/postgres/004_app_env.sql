-- The environment variables of each app: a plain value as given, a secret's value sealed with
-- AES-256-GCM under a key of SECRETS_KEY_FILE ("v1:<key id>:<hex>", bound to the repository
-- id and the name), shared by every instance.
CREATE TABLE IF NOT EXISTS app_env (
    repo_id BIGINT NOT NULL,
    name TEXT COLLATE "C" NOT NULL,
    secret INTEGER NOT NULL DEFAULT 0,
    value TEXT NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (repo_id, name)
);
