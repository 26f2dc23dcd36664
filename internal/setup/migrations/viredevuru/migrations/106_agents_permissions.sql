INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'agents.read'),
    ('admin',    'agents.read'),
    ('operator', 'agents.read'),
    ('auditor',  'agents.read'),
    ('owner',    'agents.write'),
    ('admin',    'agents.write'),
    ('operator', 'agents.write');
