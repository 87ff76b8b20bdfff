// The rule model: forward rules, matchers and the records rules attach to sessions.
