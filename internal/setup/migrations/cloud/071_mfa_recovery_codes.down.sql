ALTER TABLE sessions DROP COLUMN IF EXISTS mfa_pending;
DROP TABLE IF EXISTS user_recovery_codes;
