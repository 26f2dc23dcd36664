DROP TABLE IF EXISTS kms_provider_history;
