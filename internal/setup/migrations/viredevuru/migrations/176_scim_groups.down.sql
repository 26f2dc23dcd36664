DROP TABLE IF EXISTS scim_group_members;
DROP TABLE IF EXISTS scim_groups;
