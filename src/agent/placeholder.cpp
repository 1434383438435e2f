// The agent library grows with the lifecycle; this keeps it non-empty.
