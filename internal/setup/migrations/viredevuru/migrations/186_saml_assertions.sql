-- Assertions that already signed someone in, so that a captured response
-- cannot be posted a second time on any console node. The key is the
-- SHA-256 of the issuer and the assertion's ID; a row is kept until the
-- assertion's confirmation can no longer be accepted.
CREATE TABLE IF NOT EXISTS saml_assertion_ids (
    id_hash    TEXT PRIMARY KEY,
    expires_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_saml_assertion_ids_expires ON saml_assertion_ids (expires_at);

-- Whether a SAML sign-in may link an existing, unlinked account of the
-- configuration's tenant by its e-mail address.
ALTER TABLE saml_configs ADD COLUMN IF NOT EXISTS link_existing BOOLEAN NOT NULL DEFAULT false;
