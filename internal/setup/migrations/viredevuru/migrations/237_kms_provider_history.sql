-- The key providers the installation used before the one in effect. An
-- artifact whose sealer was never recorded on its row (the console's own
-- WAL, binlog and base-backup uploads, and backups sealed before sealers
-- were recorded) can only have been sealed by one of these or by the
-- provider in effect, so a read tries them in turn and a change of
-- provider strands nothing. No secret is kept: a provider's credentials
-- come from the console's settings, as for the provider in effect.
CREATE TABLE IF NOT EXISTS kms_provider_history (
    id          BIGSERIAL PRIMARY KEY,
    provider    TEXT NOT NULL,
    endpoint    TEXT NOT NULL DEFAULT '',
    key_id      TEXT NOT NULL DEFAULT '',
    replaced_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
