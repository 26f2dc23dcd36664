DELETE FROM role_permissions
 WHERE permission IN ('rbac_scopes.write', 'approval.manage', 'approval.read');
DROP TABLE IF EXISTS approval_requests;
DROP TABLE IF EXISTS membership_scopes;
