-- The push webhook's secret of each repository (as is, or sealed under HOOK_SECRETS_KEY:
-- "sealed:<hex>"), made when first asked for; and the delivery ids seen lately (their
-- SHA-256), so that a delivery sent again is not carried out twice. Safe to run at every start.
CREATE TABLE IF NOT EXISTS hook_secrets (
    repo_id INTEGER PRIMARY KEY,
    secret TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hook_deliveries (
    repo_id INTEGER NOT NULL,
    delivery TEXT NOT NULL,
    seen_at INTEGER NOT NULL,
    PRIMARY KEY (repo_id, delivery)
);
CREATE INDEX IF NOT EXISTS idx_hook_deliveries_seen_at ON hook_deliveries (seen_at);
