-- Signed anchors of the audit hash chain, optionally time-stamped by a TSA.
-- No foreign keys: an anchor must outlive the rows it attests. Anchors are
-- evidence, so the table is append-only and the database enforces it.
CREATE TABLE IF NOT EXISTS audit_chain_anchors (
    id          BIGSERIAL PRIMARY KEY,
    tenant_id   UUID NOT NULL,
    head_id     BIGINT NOT NULL,
    head_hash   TEXT NOT NULL,
    entry_count BIGINT NOT NULL CHECK (entry_count > 0),
    anchored_at TIMESTAMPTZ NOT NULL,
    key_id      TEXT NOT NULL,
    signature   TEXT NOT NULL,
    tsa_url     TEXT NOT NULL DEFAULT '',
    tsa_token   BYTEA,
    tsa_status  TEXT NOT NULL DEFAULT 'none'
        CHECK (tsa_status IN ('none', 'ok', 'failed', 'skipped_airgap')),
    tsa_error   TEXT NOT NULL DEFAULT '',
    source      TEXT NOT NULL DEFAULT 'scheduled'
        CHECK (source IN ('scheduled', 'manual'))
);

CREATE INDEX IF NOT EXISTS idx_audit_chain_anchors_tenant
    ON audit_chain_anchors (tenant_id, id DESC);

CREATE OR REPLACE FUNCTION audit_chain_anchors_immutable() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'audit_chain_anchors ist append-only (% abgewiesen)', TG_OP
        USING ERRCODE = 'restrict_violation';
END;
$$;

DROP TRIGGER IF EXISTS audit_chain_anchors_no_update ON audit_chain_anchors;
CREATE TRIGGER audit_chain_anchors_no_update
    BEFORE UPDATE OR DELETE ON audit_chain_anchors
    FOR EACH ROW EXECUTE FUNCTION audit_chain_anchors_immutable();

-- The keyring: the public half of every key that has signed anchors, written
-- by the console before its first anchor with that key. Verification trusts
-- every key here, so a replaced key file or a failover to a node with a key
-- of its own leaves genuine anchors verifiable. Append-only like the anchors.
CREATE TABLE IF NOT EXISTS audit_anchor_keys (
    key_id     TEXT PRIMARY KEY CHECK (key_id ~ '^[0-9a-f]{16}$'),
    public_key TEXT NOT NULL CHECK (public_key ~ '^[0-9a-f]{64}$'),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE OR REPLACE FUNCTION audit_anchor_keys_immutable() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'audit_anchor_keys ist append-only (% abgewiesen)', TG_OP
        USING ERRCODE = 'restrict_violation';
END;
$$;

DROP TRIGGER IF EXISTS audit_anchor_keys_no_update ON audit_anchor_keys;
CREATE TRIGGER audit_anchor_keys_no_update
    BEFORE UPDATE OR DELETE ON audit_anchor_keys
    FOR EACH ROW EXECUTE FUNCTION audit_anchor_keys_immutable();
