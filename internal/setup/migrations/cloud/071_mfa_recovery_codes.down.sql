ALTER TABLE users DROP COLUMN IF EXISTS mfa_last_step;
ALTER TABLE sessions DROP COLUMN IF EXISTS mfa_pending;
DROP TABLE IF EXISTS user_recovery_codes;
