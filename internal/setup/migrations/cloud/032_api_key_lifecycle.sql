-- When the tenant's current installation key was issued; NULL where that is
-- not known (keys issued before this column existed).
ALTER TABLE tenants
    ADD COLUMN api_key_created_at TIMESTAMPTZ;
