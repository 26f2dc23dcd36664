INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'keys.read'),
    ('admin',    'keys.read'),
    ('operator', 'keys.read'),
    ('auditor',  'keys.read'),
    ('viewer',   'keys.read'),
    ('owner',    'keys.write'),
    ('admin',    'keys.write'),
    ('operator', 'keys.write');
