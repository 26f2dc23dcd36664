-- Agent identities (tenant id, a hyphen and the host's machine id or name) are
-- free text and may exceed 255 characters; the link to the agent is this
-- text, not a foreign key.
ALTER TABLE databases ALTER COLUMN agent_id TYPE TEXT;
