-- Local and mounted directories as storage targets, managed from the console.
-- The columns come with the storage-target table; installations whose table
-- predates them get them here, elsewhere these statements change nothing.
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS path              TEXT NOT NULL DEFAULT '';
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS last_preflight_ok BOOLEAN;
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS last_preflight_at TIMESTAMPTZ;
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS preflight_error   TEXT NOT NULL DEFAULT '';

INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'storage.read'),
    ('admin',    'storage.read'),
    ('operator', 'storage.read'),
    ('owner',    'storage.write'),
    ('admin',    'storage.write'),
    ('operator', 'storage.write')
ON CONFLICT DO NOTHING;
