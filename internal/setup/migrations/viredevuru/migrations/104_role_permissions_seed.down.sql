-- This was the first seed of the matrix; rolling it back empties the table.
DELETE FROM role_permissions;
