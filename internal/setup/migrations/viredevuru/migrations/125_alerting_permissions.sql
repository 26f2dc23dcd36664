INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'alerts.read'),
    ('admin',    'alerts.read'),
    ('operator', 'alerts.read'),
    ('auditor',  'alerts.read'),
    ('owner',    'alerts.write'),
    ('admin',    'alerts.write')
ON CONFLICT DO NOTHING;
