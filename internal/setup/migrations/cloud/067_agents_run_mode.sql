-- How the agent runs: 'daemon' (resident) or 'once' (one run per start);
-- '' until the agent reports it.
ALTER TABLE agents
    ADD COLUMN run_mode TEXT NOT NULL DEFAULT '';
