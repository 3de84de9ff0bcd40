// The local branch store; see local_branch.h.
