-- What the next job of a repository is asked to do beyond a plain build: "redeploy" (a
-- fresh clone and build, asked for while a job may be running) or "rollback" (apply the
-- image of an earlier deployment). One row per repository: a later request replaces an
-- earlier one that no job has taken yet. Safe to run at every start.
CREATE TABLE IF NOT EXISTS deploy_requests (
    repo_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    number INTEGER,
    image TEXT,
    token INTEGER NOT NULL
);
