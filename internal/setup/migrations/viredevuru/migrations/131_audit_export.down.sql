DELETE FROM role_permissions WHERE permission IN ('audit_export.read', 'audit_export.write');
DROP TABLE IF EXISTS audit_export_deliveries;
DROP TABLE IF EXISTS audit_export_targets;
