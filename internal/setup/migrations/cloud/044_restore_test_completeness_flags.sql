-- Whether a restore test's dump was complete and the restored copy holds the
-- same objects and tables as the source; NULL means not checked.
ALTER TABLE restore_tests
    ADD COLUMN dump_complete_ok     BOOLEAN,
    ADD COLUMN object_count_ok      BOOLEAN,
    ADD COLUMN source_table_count   INT,
    ADD COLUMN restored_table_count INT;
