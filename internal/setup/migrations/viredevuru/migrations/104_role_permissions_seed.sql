-- First permissions of the role matrix. Roles are plain names; owner and admin
-- hold every permission, the other roles only what their work needs.
INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'users.read'),
    ('admin',    'users.read'),
    ('auditor',  'users.read'),
    ('owner',    'users.write'),
    ('admin',    'users.write'),
    ('owner',    'idp.write'),
    ('admin',    'idp.write'),
    ('owner',    'branding.write'),
    ('admin',    'branding.write'),
    ('owner',    'audit.export'),
    ('admin',    'audit.export'),
    ('operator', 'audit.export'),
    ('auditor',  'audit.export');
