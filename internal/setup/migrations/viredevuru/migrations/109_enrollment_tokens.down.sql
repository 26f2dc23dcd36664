DROP TABLE IF EXISTS enrollment_tokens;
