DELETE FROM role_permissions WHERE permission = 'audit.read';
