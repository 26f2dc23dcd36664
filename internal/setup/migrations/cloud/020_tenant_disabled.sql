-- A disabled tenant keeps its data but its agents and users are refused.
ALTER TABLE tenants
    ADD COLUMN disabled        BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN disabled_at     TIMESTAMPTZ,
    ADD COLUMN disabled_reason TEXT    NOT NULL DEFAULT '';
