DELETE FROM role_permissions WHERE permission = 'recoverability.read';
