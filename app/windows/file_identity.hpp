#pragma once

#include <cstdint>

#include "app/platform.hpp"
#include "app/windows/windows_api.hpp"

namespace dravel {

// Which file an open handle leads to: its volume and its index on that volume.
inline FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber,
          (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

}  // namespace dravel
