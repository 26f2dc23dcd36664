DROP TABLE IF EXISTS account_deletion_audit_log;
