-- The commit each build deployment cloned: its hash and subject, beside the deployment's row
-- and removed with it. Safe to run at every start.
CREATE TABLE IF NOT EXISTS deployment_commits (
    deployment_id INTEGER PRIMARY KEY,
    repo_id INTEGER NOT NULL,
    hash TEXT NOT NULL,
    subject TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_deployment_commits_repo_id ON deployment_commits (repo_id);
CREATE TRIGGER IF NOT EXISTS deployment_commits_pruned AFTER DELETE ON deployments
BEGIN
    DELETE FROM deployment_commits WHERE deployment_id = OLD.id;
END;
