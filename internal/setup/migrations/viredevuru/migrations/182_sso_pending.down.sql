DROP TABLE IF EXISTS sso_pending;
