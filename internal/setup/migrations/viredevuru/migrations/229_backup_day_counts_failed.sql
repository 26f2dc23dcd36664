-- The history names the failing databases of a day among many; it reads
-- their day counts through this index instead of every database's day.
CREATE INDEX IF NOT EXISTS idx_backup_day_counts_failed ON backup_day_counts (tenant_id, day) WHERE failed > 0;
