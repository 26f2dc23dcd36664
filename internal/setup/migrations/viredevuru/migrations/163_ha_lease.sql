-- Leader election between console nodes. The single lease row names the node
-- that holds leadership and its generation, which grows with every claim so a
-- deposed leader can tell it was fenced out. The history is append-only and
-- kept for operators.
CREATE TABLE IF NOT EXISTS ha_lease (
    id             SMALLINT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    node_id        TEXT NOT NULL,
    generation     BIGINT NOT NULL DEFAULT 0,
    acquired_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_heartbeat TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- Fingerprint of the key files every node must share; a node whose keys
    -- differ refuses to lead instead of splitting the installation.
    key_fingerprint TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS ha_lease_history (
    id           BIGSERIAL PRIMARY KEY,
    node_id      TEXT NOT NULL,
    generation   BIGINT NOT NULL,
    event        TEXT NOT NULL,
    prev_node_id TEXT NOT NULL DEFAULT '',
    at           TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_ha_lease_history_at ON ha_lease_history (at DESC);
