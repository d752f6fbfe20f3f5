// Kernel-socket connections.
