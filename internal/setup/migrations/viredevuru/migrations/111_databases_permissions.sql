INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'databases.read'),
    ('admin',    'databases.read'),
    ('operator', 'databases.read'),
    ('auditor',  'databases.read'),
    ('viewer',   'databases.read'),
    ('owner',    'databases.write'),
    ('admin',    'databases.write'),
    ('operator', 'databases.write');
