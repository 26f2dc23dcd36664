DROP TABLE IF EXISTS account_deletion_purge_queue;
