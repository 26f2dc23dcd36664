DELETE FROM role_permissions WHERE permission IN ('keys.read', 'keys.write');
