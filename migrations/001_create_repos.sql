-- Repository records. Safe to run at every start: nothing is created twice.
CREATE TABLE IF NOT EXISTS repos (
    id INTEGER PRIMARY KEY,
    repo_url TEXT NOT NULL,
    status TEXT NOT NULL,
    user_id TEXT NOT NULL,
    type TEXT NOT NULL,
    image_tag TEXT,
    last_error TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
);

-- The reconciler and the listing endpoint select by status, the user listing by user; both
-- order by creation time.
CREATE INDEX IF NOT EXISTS idx_repos_status_created_at ON repos (status, created_at);
CREATE INDEX IF NOT EXISTS idx_repos_user_id_created_at ON repos (user_id, created_at);
