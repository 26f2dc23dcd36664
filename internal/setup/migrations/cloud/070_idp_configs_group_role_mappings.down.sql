DROP TABLE IF EXISTS group_role_mappings;
DROP TABLE IF EXISTS idp_configs;
DROP INDEX IF EXISTS idx_users_idp_identity;
