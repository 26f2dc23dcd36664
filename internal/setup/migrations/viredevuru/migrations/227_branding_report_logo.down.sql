ALTER TABLE branding DROP COLUMN IF EXISTS report_logo;
