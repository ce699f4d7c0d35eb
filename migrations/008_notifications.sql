-- Outgoing notifications: the subscriptions (a repository's, or server-wide from NOTIFY_URLS
-- with repo_id NULL) and the outbox of their deliveries. A status write stores its deliveries
-- in its own transaction, so a crash neither loses nor invents one; the deliverer sends the
-- oldest pending one of each subscription and keeps the newest finished ones for the
-- deliveries list. Times in Unix milliseconds. Safe to run at every start.
CREATE TABLE IF NOT EXISTS notification_subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    repo_id INTEGER,
    url TEXT NOT NULL,
    -- the event names between commas, ",deploy_error,deploy_success," or ",*,"
    events TEXT NOT NULL,
    format TEXT NOT NULL,
    -- as is, or sealed under HOOK_SECRETS_KEY; empty for a server-wide one (NOTIFY_SECRET)
    secret TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notification_subscriptions_repo_id
    ON notification_subscriptions (repo_id);
-- One server-wide subscription per URL, however many instances start at once.
CREATE UNIQUE INDEX IF NOT EXISTS idx_notification_subscriptions_server_url
    ON notification_subscriptions (url) WHERE repo_id IS NULL;
CREATE TABLE IF NOT EXISTS notification_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subscription_id INTEGER NOT NULL,
    delivery_id TEXT NOT NULL,
    event TEXT NOT NULL,
    repo_id INTEGER NOT NULL,
    repo_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    status TEXT NOT NULL,
    image_tag TEXT,
    deployment_number INTEGER,
    deployment_kind TEXT,
    deployment_state TEXT,
    deployment_error TEXT,
    event_time TEXT NOT NULL,
    written_at INTEGER NOT NULL,
    -- pending, delivered or failed (given up)
    state TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL,
    last_attempt_at INTEGER,
    status_code INTEGER,
    answer TEXT,
    claimed_by TEXT,
    lease_until INTEGER
);
CREATE INDEX IF NOT EXISTS idx_notification_outbox_subscription
    ON notification_outbox (subscription_id, state, id);
CREATE INDEX IF NOT EXISTS idx_notification_outbox_pending
    ON notification_outbox (state, subscription_id, id);
CREATE TRIGGER IF NOT EXISTS notification_subscriptions_deleted
    AFTER DELETE ON notification_subscriptions
BEGIN
    DELETE FROM notification_outbox WHERE subscription_id = OLD.id;
END;
