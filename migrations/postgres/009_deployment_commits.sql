-- The commit each build deployment cloned: its hash and subject, beside the deployment's row
-- and removed with it. Safe to run at every start.
CREATE TABLE IF NOT EXISTS deployment_commits (
    deployment_id BIGINT PRIMARY KEY REFERENCES deployments (id) ON DELETE CASCADE,
    repo_id BIGINT NOT NULL,
    hash TEXT NOT NULL,
    subject TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_deployment_commits_repo_id ON deployment_commits (repo_id);
