-- Named leases for work that only one console process may do at a time. A
-- lease is held until expires_at unless its holder renews it.
CREATE TABLE leader_leases (
    name        TEXT PRIMARY KEY,
    holder      TEXT        NOT NULL,
    acquired_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    renewed_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at  TIMESTAMPTZ NOT NULL
);
