DELETE FROM role_permissions WHERE permission IN ('databases.read', 'databases.write');
