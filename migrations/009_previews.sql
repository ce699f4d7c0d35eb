-- Preview environments: running copies of another ref of a repository, one row per preview
-- name of a repository. A preview's deployment history lives in the table deployments under
-- its key, the negated id of its row here, so that the history, the stored logs and the live
-- job lines of a preview never mix with its repository's. Safe to run at every start.
--   status        as for records: need_to_deploy, deploying, deployed, err, stopped, deleted
--   applied       what the cluster was last brought to: running, scaled_to_zero, deleted
--   requested     1 when a redeploy came while a job ran: one more job follows it
--   touched_at    Unix seconds of the last deployment, hook event or API change (PREVIEW_TTL)
--   claimed_by    the instance whose worker holds the preview's job, until lease_until (Unix ms)
CREATE TABLE IF NOT EXISTS previews (
    id INTEGER PRIMARY KEY,
    repo_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    ref TEXT NOT NULL,
    commit_hash TEXT,
    status TEXT NOT NULL,
    image_tag TEXT,
    last_error TEXT,
    applied TEXT,
    requested INTEGER NOT NULL DEFAULT 0,
    note TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    touched_at INTEGER NOT NULL,
    claimed_by TEXT,
    lease_until INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_previews_repo_id_name ON previews (repo_id, name);
