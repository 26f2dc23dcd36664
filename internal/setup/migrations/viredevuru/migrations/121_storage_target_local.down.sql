-- The columns belong to the storage-target table itself and stay.
DELETE FROM role_permissions WHERE permission IN ('storage.read', 'storage.write');
