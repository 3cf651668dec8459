// Keeps the tool library non-empty while tools/ has only its entry point.
