// A MySQL/MariaDB database that a logical dump can get wrong in many ways,
// for the tests that dump it and replay the dump.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace pellomar::agent::native::fixtures {

// The fixture: the smallest column or object that shows each way a dump
// can lose or change data. Written for the mariadb client (DELIMITER).
inline constexpr const char* kMySQLFixture = R"SQL(
SET time_zone = '+02:00';
SET sql_mode = '';
CREATE TABLE num (id INT PRIMARY KEY, d DECIMAL(20,6), b1 BIT(1), b13 BIT(13), f FLOAT, g DOUBLE,
  u BIGINT UNSIGNED) ENGINE=InnoDB;
INSERT INTO num VALUES (1, -12345678901234.123456, b'1', b'1000000000001', 1.1, 0.1, 18446744073709551615),
  (2, 0.000001, b'0', b'0', 3.4028235e38, 1e-5, 0), (3, NULL, NULL, NULL, NULL, NULL, NULL),
  (4, 99999999999999.999999, b'1', b'1111111111111', -0.3, 1e300, 1);
CREATE TABLE tm (id INT PRIMARY KEY, dt DATETIME(6), ts TIMESTAMP(3) NULL DEFAULT '2024-01-01 00:00:00',
  zd DATE, zdt DATETIME, t TIME(6)) ENGINE=InnoDB;
INSERT INTO tm VALUES (1, '2024-02-29 13:14:15.500000', '2024-06-01 12:00:00.250', '0000-00-00',
  '0000-00-00 00:00:00', '-838:59:59'), (2, '1000-01-01 00:00:00.000001', NULL, '9999-12-31',
  '2024-10-27 02:30:00', '00:00:00.000001');
CREATE TABLE txt (id INT PRIMARY KEY, l VARCHAR(20) CHARACTER SET latin1, u VARCHAR(20) CHARACTER SET utf8mb4,
  bl BLOB, j JSON, e ENUM('a','b''c'), v INT AS (id * 2) VIRTUAL, s VARCHAR(30) AS (CONCAT(u, '!')) STORED)
  ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO txt (id, l, u, bl, j, e) VALUES (1, 'Müller', 'Grüße 😀', X'00411A', '{"a": [1, "ä"]}', 'b''c'),
  (2, 'O''Brien\\', 'line\nfeed\ttab', '', 'null', 'a'), (3, NULL, '', X'1A1A1A', NULL, NULL);
CREATE TABLE `we``ird
name` (id INT) ENGINE=InnoDB;
INSERT INTO `we``ird
name` VALUES (1), (2);
CREATE TABLE est (id INT) ENGINE=InnoDB STATS_PERSISTENT=1 STATS_AUTO_RECALC=0 STATS_SAMPLE_PAGES=1;
INSERT INTO est SELECT seq FROM mysql.seq_1_to_50;
CREATE TABLE audit (msg VARCHAR(50)) ENGINE=InnoDB;
CREATE VIEW b_view AS SELECT id, l AS c FROM txt;
CREATE VIEW a_view AS SELECT id, c FROM b_view;
SET sql_mode = 'ANSI_QUOTES';
CREATE PROCEDURE p_ansi() SELECT "id" FROM "txt" WHERE "id" > 0;
CREATE FUNCTION f_ansi() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM "txt");
SET sql_mode = '';
DELIMITER ;;
CREATE TRIGGER trg_num BEFORE INSERT ON num FOR EACH ROW BEGIN INSERT INTO audit VALUES (CONCAT('n;', NEW.id)); END;;
DELIMITER ;
CREATE TRIGGER `trg``odd` AFTER INSERT ON txt FOR EACH ROW INSERT INTO audit VALUES ('t');
CREATE EVENT ev ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM audit;
)SQL";

// Its tables with their rows.
inline const std::map<std::string, int64_t> kMySQLFixtureRows{{"num", 4},          {"tm", 2},   {"txt", 3},
                                                              {"we`ird\nname", 2}, {"est", 50}, {"audit", 0}};

}  // namespace pellomar::agent::native::fixtures
