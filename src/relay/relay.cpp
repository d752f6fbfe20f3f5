// Relay loop.
