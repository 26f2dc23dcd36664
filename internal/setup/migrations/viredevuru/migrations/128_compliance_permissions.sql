INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'compliance.read'),
    ('admin',    'compliance.read'),
    ('operator', 'compliance.read'),
    ('auditor',  'compliance.read'),
    ('owner',    'compliance.write'),
    ('admin',    'compliance.write')
ON CONFLICT DO NOTHING;
