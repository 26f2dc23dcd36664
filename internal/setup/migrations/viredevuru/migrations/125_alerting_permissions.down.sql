DELETE FROM role_permissions WHERE permission IN ('alerts.read', 'alerts.write');
