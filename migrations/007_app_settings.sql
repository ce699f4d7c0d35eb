-- The production settings of each app that has any (an app without a row has the defaults),
-- the custom host names each app holds (one app per name; a deleted app's names are free to
-- take), and the cluster work a change of settings asks for (CLUSTER_LIFECYCLE=on):
--   kind             "scale" or "apply"
--   generation       counts the requests, so that finishing an older one leaves a newer one
--   next_attempt_at  Unix time in nanoseconds before which a failed action is not tried again
-- Safe to run at every start.
CREATE TABLE IF NOT EXISTS app_settings (
    repo_id INTEGER PRIMARY KEY,
    replicas INTEGER NOT NULL,
    cpu_request TEXT NOT NULL,
    memory_request TEXT NOT NULL,
    cpu_limit TEXT NOT NULL,
    memory_limit TEXT NOT NULL,
    health_path TEXT,
    health_port INTEGER,
    initial_delay INTEGER NOT NULL,
    period INTEGER NOT NULL,
    timeout INTEGER NOT NULL,
    failure_threshold INTEGER NOT NULL,
    domains TEXT NOT NULL,
    tls INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_domains (
    domain TEXT PRIMARY KEY,
    repo_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_app_domains_repo_id ON app_domains (repo_id);
CREATE TABLE IF NOT EXISTS app_actions (
    repo_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    generation INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);
