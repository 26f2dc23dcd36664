DELETE FROM role_permissions WHERE permission IN ('agents.read', 'agents.write');
