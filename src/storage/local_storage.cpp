// The local storage contract; see local_storage.h.
