-- Raising the counter invalidates every token issued to the tenant before.
ALTER TABLE tenants
    ADD COLUMN token_revocation_counter BIGINT NOT NULL DEFAULT 0;
