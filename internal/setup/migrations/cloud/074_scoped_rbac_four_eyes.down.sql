DROP TABLE IF EXISTS action_approvals;
DROP TABLE IF EXISTS role_scopes;
