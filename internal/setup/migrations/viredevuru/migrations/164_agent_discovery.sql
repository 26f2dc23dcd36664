-- Result of the agent's last database discovery. Installations that came
-- through an older release line may lack these columns; where they exist
-- already they keep their form.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS discovered_count INTEGER;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS discovery_error TEXT;
