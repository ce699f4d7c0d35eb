-- One row per job a worker ran for a repository, numbered 1, 2, 3 ... per repository. Safe to
-- run at every start: nothing is created twice.
CREATE TABLE IF NOT EXISTS deployments (
    id INTEGER PRIMARY KEY,
    repo_id INTEGER NOT NULL,
    number INTEGER NOT NULL,
    kind TEXT NOT NULL,
    state TEXT NOT NULL,
    note TEXT,
    image_tag TEXT,
    error TEXT,
    started_at DATETIME NOT NULL,
    finished_at DATETIME,
    log TEXT
);

-- One number per repository; the same index serves the newest-first listing, the latest row
-- and the removal of the oldest rows.
CREATE UNIQUE INDEX IF NOT EXISTS idx_deployments_repo_id_number ON deployments (repo_id, number);
