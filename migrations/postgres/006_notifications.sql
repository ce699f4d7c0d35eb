-- Outgoing notifications: the subscriptions (a repository's, or server-wide from NOTIFY_URLS
-- with repo_id NULL) and the outbox of their deliveries, shared by every instance. A status
-- write stores its deliveries in its own transaction; one instance at a time holds a pending
-- delivery (claimed_by, lease_until on the server's clock). Times in Unix milliseconds.
CREATE TABLE IF NOT EXISTS notification_subscriptions (
    id BIGSERIAL PRIMARY KEY,
    repo_id BIGINT,
    url TEXT NOT NULL,
    events TEXT NOT NULL,
    format TEXT NOT NULL,
    secret TEXT NOT NULL,
    created_at TEXT COLLATE "C" NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notification_subscriptions_repo_id
    ON notification_subscriptions (repo_id);
-- One server-wide subscription per URL, however many instances start at once.
CREATE UNIQUE INDEX IF NOT EXISTS idx_notification_subscriptions_server_url
    ON notification_subscriptions (url) WHERE repo_id IS NULL;
CREATE TABLE IF NOT EXISTS notification_outbox (
    id BIGSERIAL PRIMARY KEY,
    subscription_id BIGINT NOT NULL
        REFERENCES notification_subscriptions (id) ON DELETE CASCADE,
    delivery_id TEXT NOT NULL,
    event TEXT NOT NULL,
    repo_id BIGINT NOT NULL,
    repo_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    status TEXT NOT NULL,
    image_tag TEXT,
    deployment_number BIGINT,
    deployment_kind TEXT,
    deployment_state TEXT,
    deployment_error TEXT,
    event_time TEXT NOT NULL,
    written_at BIGINT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    attempts BIGINT NOT NULL DEFAULT 0,
    next_attempt_at BIGINT NOT NULL,
    last_attempt_at BIGINT,
    status_code BIGINT,
    answer TEXT,
    claimed_by TEXT,
    lease_until BIGINT
);
CREATE INDEX IF NOT EXISTS idx_notification_outbox_subscription
    ON notification_outbox (subscription_id, state, id);
CREATE INDEX IF NOT EXISTS idx_notification_outbox_pending
    ON notification_outbox (state, subscription_id, id);
