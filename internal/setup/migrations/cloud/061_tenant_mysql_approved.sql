-- MySQL/MariaDB protection is enabled per tenant after approval.
ALTER TABLE tenants
    ADD COLUMN mysql_approved    BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN mysql_approved_at TIMESTAMPTZ;
