// Keeps the helper library non-empty before fixtures exist.
