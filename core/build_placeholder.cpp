// Keeps the library target non-empty until its first module lands.
