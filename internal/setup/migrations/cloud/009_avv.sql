-- Acceptance of the data processing agreement (Auftragsverarbeitungsvertrag).
ALTER TABLE tenants
    ADD COLUMN avv_accepted_at TIMESTAMPTZ,
    ADD COLUMN avv_version     VARCHAR(50) NOT NULL DEFAULT '';
