-- The actor is part of an entry's hashed text, and an audit row must never
-- change. With the foreign key, deleting a user would rewrite (NULL) the actor
-- of that user's entries and break the chain; sign-in flows also record the
-- all-zero UUID when they know no user. The actor stays a plain UUID.
ALTER TABLE audit_log DROP CONSTRAINT IF EXISTS audit_log_actor_fkey;
