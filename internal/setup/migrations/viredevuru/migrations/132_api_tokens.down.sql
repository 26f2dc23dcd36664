DELETE FROM role_permissions WHERE permission IN ('api_tokens.read', 'api_tokens.write');
DROP TABLE IF EXISTS api_tokens;
