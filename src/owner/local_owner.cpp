// LocalOwner<State> is a template (local_owner.h); its untyped core is in
// owner_core.cpp. This file instantiates nothing of its own.
#include "owner/local_owner.h"
