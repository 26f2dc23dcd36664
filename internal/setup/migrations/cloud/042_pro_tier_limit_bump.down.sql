-- The limits before the bump were not recorded; they stay as they are.
SELECT 1;
