#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "app/page_block.hpp"
#include "app/platform.hpp"

namespace dravel {

// The image of an opened regular file of `size` bytes: its mapping where the system gave
// one, otherwise fresh zero-filled pages that `readInto` fills as far as the file
// delivers, so that bytes it does not deliver read as zero.
template <typename ReadInto>
LoadedFile loaded_file(std::optional<ByteBlock> mapped, std::int32_t size, const FileIdentity& identity,
                       ReadInto readInto) {
  if (mapped) return {LoadStatus::Ok, std::move(*mapped), identity};
  std::optional<ByteBlock> block = allocate_page_block(size);
  if (!block) return {LoadStatus::NoMemory, {}, {}};
  readInto(writable_view_of(*block));
  return {LoadStatus::Ok, std::move(*block), identity};
}

}  // namespace dravel
