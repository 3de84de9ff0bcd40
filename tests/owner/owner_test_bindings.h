// The empty statement bindings the owner tests pass to statements without
// parameters; shared by the attachment and owner session fixtures.
#pragma once

#include "values/sql_codec.h"

namespace quorvel::owner::test {

inline values::SqlBindings no_bindings() { return values::SqlBindings::positional(); }

}  // namespace quorvel::owner::test
