-- Progress of the one-time installation, written only by the setup tool.
-- Exactly one row (id 1) exists from this migration on; each step stamps its
-- own column and nothing ever clears a mark.
CREATE TABLE IF NOT EXISTS setup_state (
    id                  INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    completed_at        TIMESTAMPTZ,
    admin_created_at    TIMESTAMPTZ,
    storage_verified_at TIMESTAMPTZ
);

INSERT INTO setup_state (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
