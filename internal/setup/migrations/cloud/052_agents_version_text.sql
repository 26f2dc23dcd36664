-- Version strings of development builds (with commit and dirty marks) do not
-- fit 50 characters.
ALTER TABLE agents ALTER COLUMN version TYPE TEXT;
ALTER TABLE agents ALTER COLUMN version SET DEFAULT '';
