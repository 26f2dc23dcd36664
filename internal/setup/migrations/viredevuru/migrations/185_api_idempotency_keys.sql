-- The answers of public API requests that carried an Idempotency-Key, shared
-- by every console node: a key is reserved by the request that runs it (for
-- a lease, so a node that dies does not hold it for ever) and then holds the
-- answer that repeats of the request get for a day. key_hash is the SHA-256
-- of the key, so no header value is stored.
CREATE TABLE IF NOT EXISTS api_idempotency_keys (
    key_hash       TEXT PRIMARY KEY,
    state          TEXT        NOT NULL,
    answer         JSONB,
    reserved_until TIMESTAMPTZ,
    expires_at     TIMESTAMPTZ,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT api_idempotency_keys_state_check CHECK (state IN ('reserved', 'done'))
);

-- The sweep deletes expired answers oldest first.
CREATE INDEX IF NOT EXISTS api_idempotency_keys_expires_idx ON api_idempotency_keys (expires_at);
