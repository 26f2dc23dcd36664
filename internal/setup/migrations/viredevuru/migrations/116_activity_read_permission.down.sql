DELETE FROM role_permissions WHERE permission = 'activity.read';
