-- What the cluster was last brought to for a repository by a stop, restart or delete (and by
-- a deployment: "running"), so that a restart of the service does not redo finished work, and
-- the attempt in progress with its retry time. Safe to run at every start: nothing is created
-- twice.
--   applied          "running", "scaled_to_zero" or "deleted"
--   wanted           the record status the last attempt answered ("stopped", "restarting",
--                    "deleted"); NULL once it succeeded
--   attempts         failed attempts in a row for `wanted`
--   next_attempt_at  Unix time in nanoseconds before which `wanted` is not tried again
CREATE TABLE IF NOT EXISTS lifecycle (
    repo_id INTEGER PRIMARY KEY,
    applied TEXT,
    wanted TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    updated_at DATETIME NOT NULL
);
