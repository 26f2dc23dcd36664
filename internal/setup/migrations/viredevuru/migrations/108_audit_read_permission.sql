INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'audit.read'),
    ('admin',    'audit.read'),
    ('operator', 'audit.read'),
    ('auditor',  'audit.read');
