-- Preview environments (see the SQLite migration 009_previews.sql for the columns).
CREATE TABLE IF NOT EXISTS previews (
    id BIGSERIAL PRIMARY KEY,
    repo_id BIGINT NOT NULL,
    name TEXT COLLATE "C" NOT NULL,
    ref TEXT NOT NULL,
    commit_hash TEXT,
    status TEXT COLLATE "C" NOT NULL,
    image_tag TEXT,
    last_error TEXT,
    applied TEXT,
    requested BIGINT NOT NULL DEFAULT 0,
    note TEXT,
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL,
    touched_at BIGINT NOT NULL,
    claimed_by TEXT,
    lease_until BIGINT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_previews_repo_id_name ON previews (repo_id, name);
