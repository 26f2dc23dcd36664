-- A name an operator gives an agent; NULL or '' shows the host name instead.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS display_name TEXT;
