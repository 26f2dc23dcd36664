DELETE FROM role_permissions
 WHERE permission IN ('saml.read', 'saml.write', 'scim.read', 'scim.write');

-- SCIM groups go with the SAML configurations; what remains belongs to
-- idp_configs again and can carry the foreign key.
DROP TRIGGER IF EXISTS saml_configs_delete_mappings ON saml_configs;
DROP TRIGGER IF EXISTS idp_configs_delete_mappings ON idp_configs;
DROP FUNCTION IF EXISTS group_role_mappings_delete_for_config();

DELETE FROM group_role_mappings m
 WHERE NOT EXISTS (SELECT 1 FROM idp_configs c WHERE c.id = m.idp_config_id);

ALTER TABLE group_role_mappings DROP CONSTRAINT IF EXISTS group_role_mappings_idp_config_id_fkey;
ALTER TABLE group_role_mappings ADD CONSTRAINT group_role_mappings_idp_config_id_fkey
    FOREIGN KEY (idp_config_id) REFERENCES idp_configs(id) ON DELETE CASCADE;

DROP TABLE IF EXISTS scim_tokens;
DROP TABLE IF EXISTS saml_configs;
