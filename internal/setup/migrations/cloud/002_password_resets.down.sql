DROP TABLE IF EXISTS email_verifications;
DROP TABLE IF EXISTS password_resets;
