-- Fencing: every claim of a record raises its generation, and a job's writes name the
-- generation it began with; claimed_at is when the present holder took it (the queue's
-- "since").
ALTER TABLE repos ADD COLUMN IF NOT EXISTS claim_gen BIGINT NOT NULL DEFAULT 0;
ALTER TABLE repos ADD COLUMN IF NOT EXISTS claimed_at TIMESTAMPTZ;

-- Holds while `holder` still claims `repo` with `generation`, taking a share lock on the
-- record so that a takeover (which updates it) waits for the caller's transaction to end;
-- else raises, which rolls the caller's write back.
CREATE OR REPLACE FUNCTION korvane_fence(repo BIGINT, holder TEXT, generation BIGINT)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  PERFORM 1 FROM repos WHERE id = repo AND claimed_by = holder AND claim_gen = generation
    FOR SHARE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'korvane_fence: claim lost' USING ERRCODE = 'KV001';
  END IF;
END
$$;
