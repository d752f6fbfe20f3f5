// Connection metadata, paths, integer ranges.
