// The kit library grows with the tests; this keeps it non-empty.
