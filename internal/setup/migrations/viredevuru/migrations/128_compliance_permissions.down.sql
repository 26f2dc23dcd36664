DELETE FROM role_permissions WHERE permission IN ('compliance.read', 'compliance.write');
