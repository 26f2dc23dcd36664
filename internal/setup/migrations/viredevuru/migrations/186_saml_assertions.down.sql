ALTER TABLE saml_configs DROP COLUMN IF EXISTS link_existing;
DROP TABLE IF EXISTS saml_assertion_ids;
