-- Semantic checks of a drill's restored database; NULL means not reported.
ALTER TABLE drill_runs
    ADD COLUMN gin_indexes_ok    BOOLEAN,
    ADD COLUMN sequences_ok      BOOLEAN,
    ADD COLUMN fk_constraints_ok BOOLEAN;
