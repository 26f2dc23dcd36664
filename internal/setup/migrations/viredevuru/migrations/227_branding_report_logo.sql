-- The logo as the PDF reports embed it: one small JPEG, converted and
-- scaled once when the logo is saved instead of at every report. NULL
-- while a logo saved before this column has not been converted yet (the
-- first report converts it and stores the result); empty when the logo
-- cannot be embedded.
ALTER TABLE branding ADD COLUMN IF NOT EXISTS report_logo BYTEA;
