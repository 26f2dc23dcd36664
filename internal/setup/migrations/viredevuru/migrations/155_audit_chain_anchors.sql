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
