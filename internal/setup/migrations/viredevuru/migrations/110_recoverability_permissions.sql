INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'recoverability.read'),
    ('admin',    'recoverability.read'),
    ('operator', 'recoverability.read'),
    ('auditor',  'recoverability.read');
