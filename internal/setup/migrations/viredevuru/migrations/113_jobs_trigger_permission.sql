INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'jobs.trigger'),
    ('admin',    'jobs.trigger'),
    ('operator', 'jobs.trigger');
