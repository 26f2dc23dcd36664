-- Row counts of the restored copy compared with the counts recorded at dump
-- time; drills get the completeness checks of restore tests as well. NULL
-- means not checked.
ALTER TABLE restore_tests
    ADD COLUMN row_count_ok BOOLEAN;

ALTER TABLE drill_runs
    ADD COLUMN dump_complete_ok BOOLEAN,
    ADD COLUMN object_count_ok  BOOLEAN,
    ADD COLUMN row_count_ok     BOOLEAN;
