INSERT INTO role_permissions (role, permission) VALUES
    ('owner', 'system.read'),
    ('admin', 'system.read')
ON CONFLICT DO NOTHING;
