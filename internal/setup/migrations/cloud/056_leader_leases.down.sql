DROP TABLE IF EXISTS leader_leases;
