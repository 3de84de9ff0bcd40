// The owned SQLite connection; see sqlite_connection.h.
