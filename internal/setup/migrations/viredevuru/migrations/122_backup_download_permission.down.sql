DELETE FROM role_permissions WHERE permission = 'backup.download';
