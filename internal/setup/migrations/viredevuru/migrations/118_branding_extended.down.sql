ALTER TABLE branding DROP COLUMN IF EXISTS login_notice;
ALTER TABLE branding DROP COLUMN IF EXISTS support_contact;
ALTER TABLE branding DROP COLUMN IF EXISTS accent_color;
ALTER TABLE branding DROP COLUMN IF EXISTS environment;
ALTER TABLE branding DROP COLUMN IF EXISTS instance_label;
