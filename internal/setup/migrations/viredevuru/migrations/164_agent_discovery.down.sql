-- The columns belong to the earlier migration that created them on every
-- installation; this one only made sure they exist, so there is nothing to undo.
SELECT 1;
