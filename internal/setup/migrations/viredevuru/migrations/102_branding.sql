-- Installation-wide branding. The table holds at most one row (id 1), which
-- exists from here on so that every save is a plain upsert of that row.
CREATE TABLE IF NOT EXISTS branding (
    id         INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    org_name   TEXT NOT NULL DEFAULT '',
    logo       BYTEA,
    updated_at TIMESTAMPTZ
);

INSERT INTO branding (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
