-- The push webhook's secret of each repository (as is, or sealed under HOOK_SECRETS_KEY:
-- "sealed:<hex>"), made when first asked for; and the delivery ids seen lately (their
-- SHA-256), shared by every instance, so that a delivery sent again is not carried out twice.
CREATE TABLE IF NOT EXISTS hook_secrets (
    repo_id BIGINT PRIMARY KEY,
    secret TEXT NOT NULL,
    created_at TEXT COLLATE "C" NOT NULL
);
CREATE TABLE IF NOT EXISTS hook_deliveries (
    repo_id BIGINT NOT NULL,
    delivery TEXT COLLATE "C" NOT NULL,
    seen_at BIGINT NOT NULL,
    PRIMARY KEY (repo_id, delivery)
);
CREATE INDEX IF NOT EXISTS idx_hook_deliveries_seen_at ON hook_deliveries (seen_at);
