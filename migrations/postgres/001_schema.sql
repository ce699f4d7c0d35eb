-- The PostgreSQL schema: the same tables as on SQLite, plus what several instances share.
-- Times are kept as text in the stored form the service writes (as on SQLite), so they read
-- back exactly as written, nanoseconds and offset included; "C" collation keeps the byte order
-- that the newest-first listings sort by.

CREATE TABLE IF NOT EXISTS repos (
    id BIGSERIAL PRIMARY KEY,
    repo_url TEXT NOT NULL,
    status TEXT COLLATE "C" NOT NULL,
    user_id TEXT COLLATE "C" NOT NULL,
    type TEXT NOT NULL,
    image_tag TEXT,
    last_error TEXT,
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL,
    -- The instance whose worker holds the record's job, and until when (the server's clock).
    claimed_by TEXT,
    lease_until TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS idx_repos_status_created_at ON repos (status, created_at);
-- user_id comes from clients and may be longer than a B-tree entry can be (about 2.7 kB): the
-- index holds its md5, and a lookup compares both. (A hash index on user_id itself would chain
-- every record of one user into one bucket and slow each insert with that user's count.)
CREATE INDEX IF NOT EXISTS idx_repos_user_md5_created_at ON repos (md5(user_id), created_at);

CREATE TABLE IF NOT EXISTS deployments (
    id BIGSERIAL PRIMARY KEY,
    repo_id BIGINT NOT NULL,
    number BIGINT NOT NULL,
    kind TEXT NOT NULL,
    state TEXT NOT NULL,
    note TEXT,
    image_tag TEXT,
    error TEXT,
    started_at TEXT COLLATE "C" NOT NULL,
    finished_at TEXT COLLATE "C",
    log TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_deployments_repo_id_number ON deployments (repo_id, number);

CREATE TABLE IF NOT EXISTS lifecycle (
    repo_id BIGINT PRIMARY KEY,
    applied TEXT,
    wanted TEXT,
    attempts BIGINT NOT NULL DEFAULT 0,
    next_attempt_at BIGINT NOT NULL DEFAULT 0,
    last_error TEXT,
    updated_at TEXT COLLATE "C" NOT NULL
);

CREATE TABLE IF NOT EXISTS deploy_requests (
    repo_id BIGINT PRIMARY KEY,
    kind TEXT NOT NULL,
    number BIGINT,
    image TEXT,
    token BIGINT NOT NULL
);

-- Every event of every instance, under one sequence: the ids of the resumable streams.
CREATE SEQUENCE IF NOT EXISTS event_ids;
CREATE TABLE IF NOT EXISTS events (
    id BIGINT PRIMARY KEY,
    instance TEXT NOT NULL,
    origin TEXT NOT NULL,        -- 'bus' (the handlers') or 'pipeline' (the workers')
    event_id TEXT NOT NULL,      -- the event's own id, as in its frames
    type TEXT NOT NULL,
    repo_id BIGINT NOT NULL,
    data TEXT NOT NULL,          -- the payload's JSON, byte for byte as encoded
    timestamp TEXT NOT NULL,     -- the stored form
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
