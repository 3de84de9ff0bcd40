// The local owner threads; see local_owner.h.
