DROP TRIGGER IF EXISTS audit_anchor_keys_no_update ON audit_anchor_keys;
DROP FUNCTION IF EXISTS audit_anchor_keys_immutable();
DROP TABLE IF EXISTS audit_anchor_keys;
DROP TRIGGER IF EXISTS audit_chain_anchors_no_update ON audit_chain_anchors;
DROP FUNCTION IF EXISTS audit_chain_anchors_immutable();
DROP TABLE IF EXISTS audit_chain_anchors;
