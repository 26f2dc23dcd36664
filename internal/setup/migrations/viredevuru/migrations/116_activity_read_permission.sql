INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'activity.read'),
    ('admin',    'activity.read'),
    ('operator', 'activity.read'),
    ('auditor',  'activity.read');
