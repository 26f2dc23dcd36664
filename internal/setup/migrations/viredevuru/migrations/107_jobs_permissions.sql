INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'jobs.read'),
    ('admin',    'jobs.read'),
    ('operator', 'jobs.read'),
    ('auditor',  'jobs.read');
