-- Further branding texts. Existing rows keep their data and get empty texts;
-- lengths and value sets are checked by the form, not here.
ALTER TABLE branding ADD COLUMN IF NOT EXISTS instance_label  TEXT NOT NULL DEFAULT '';
ALTER TABLE branding ADD COLUMN IF NOT EXISTS environment     TEXT NOT NULL DEFAULT '';
ALTER TABLE branding ADD COLUMN IF NOT EXISTS accent_color    TEXT NOT NULL DEFAULT '';
ALTER TABLE branding ADD COLUMN IF NOT EXISTS support_contact TEXT NOT NULL DEFAULT '';
ALTER TABLE branding ADD COLUMN IF NOT EXISTS login_notice    TEXT NOT NULL DEFAULT '';
