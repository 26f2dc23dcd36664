DELETE FROM role_permissions WHERE permission = 'jobs.trigger';
