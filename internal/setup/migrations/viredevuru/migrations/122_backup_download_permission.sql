INSERT INTO role_permissions (role, permission) VALUES
    ('owner', 'backup.download'),
    ('admin', 'backup.download')
ON CONFLICT DO NOTHING;
