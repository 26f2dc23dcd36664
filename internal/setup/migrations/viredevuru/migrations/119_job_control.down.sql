DELETE FROM role_permissions WHERE permission = 'jobs.manage';
DROP TABLE IF EXISTS job_control;
