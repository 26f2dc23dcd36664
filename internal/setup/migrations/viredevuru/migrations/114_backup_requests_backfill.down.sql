-- The table belongs to the earlier migration that also creates it; rolling
-- this one back must not drop it.
SELECT 1;
