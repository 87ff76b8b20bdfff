// Process-wide traffic counters.
