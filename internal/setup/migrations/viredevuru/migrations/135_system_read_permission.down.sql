DELETE FROM role_permissions WHERE permission = 'system.read';
