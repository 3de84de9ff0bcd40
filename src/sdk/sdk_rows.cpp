#include "sdk/sdk_rows.h"

namespace quorvel::sdk {

SdkRows build_sdk_rows(const DecodedRows& decoded) {
  return SdkRows{
      .columns = std::make_shared<const std::vector<std::string>>(decoded.columns()),
      .rows = decoded.to_value_rows(),
  };
}

}  // namespace quorvel::sdk
