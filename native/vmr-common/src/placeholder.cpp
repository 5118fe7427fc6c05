// Placeholder until the shared library's sources land.
