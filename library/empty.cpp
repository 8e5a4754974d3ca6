// Keeps every driver subsystem's object library non-empty while it is being written.
