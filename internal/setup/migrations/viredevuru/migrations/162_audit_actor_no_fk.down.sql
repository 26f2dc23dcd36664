-- NOT VALID: entries of deleted users and of unknown actors keep their actor.
ALTER TABLE audit_log DROP CONSTRAINT IF EXISTS audit_log_actor_fkey;
ALTER TABLE audit_log ADD CONSTRAINT audit_log_actor_fkey
    FOREIGN KEY (actor) REFERENCES users(id) ON DELETE SET NULL NOT VALID;
