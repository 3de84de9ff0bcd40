// The capture VFS layer; see its headers.
