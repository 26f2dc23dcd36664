-- The pro tier now includes 25 databases; existing pro tenants get the new
-- limit unless theirs is higher already (0 means unlimited and stays).
UPDATE tenants
   SET max_databases = 25,
       updated_at    = NOW()
 WHERE tier = 'pro'
   AND max_databases BETWEEN 1 AND 24;
