// The exports that read a string list: the transaction IDs that sync results and
// conflict resolutions carry (sync_result_record.h). Handle 0 is the empty list and
// is never registered. Lists are immutable and owned by the record that names
// them; strings read from a list stay valid until that record's release function
// runs. Any number of threads may read one list at once.
#include <cstdint>
#include <string_view>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "quorvel/application_abi_v1.h"

namespace app = quorvel::application_abi;
using quorvel::sdk::SdkResult;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_string_list_count_v1(uint64_t list, uint64_t* count_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    QV_TRY(app::check_output_pointer(count_out, "string-list count", "Pass a writable count output and retry."));
    *count_out = 0;
    if (list == 0) return {};
    QV_ASSIGN_OR_RETURN(const auto strings, app::string_list_registry_lookup(list));
    *count_out = strings->size();
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_string_list_get_v1(uint64_t list, uint64_t index, QuorvelSlice* value_out,
                                                   QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    QV_TRY(app::check_output_pointer(value_out, "string-list value", "Pass a writable slice output and retry."));
    *value_out = app::make_slice({});
    if (list == 0) {
      return std::unexpected(
          app::invalid_argument("empty string list has no values", "Check the list count before reading a value."));
    }
    QV_ASSIGN_OR_RETURN(const auto strings, app::string_list_registry_lookup(list));
    if (index >= strings->size()) {
      return std::unexpected(
          app::invalid_argument("string-list index is out of bounds", "Pass an existing index and retry."));
    }
    *value_out = app::make_slice((*strings)[index]);
    return {};
  });
}

}  // extern "C"
