// Placeholder for a library group that has no sources yet.
