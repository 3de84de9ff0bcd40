// The objects the export table's probes name (export_table_world.cpp); opened once
// by the test suite and given back in order at its end.
#pragma once

namespace quorvel::application_abi::export_table {

void open_world();
void close_world();

}  // namespace quorvel::application_abi::export_table
