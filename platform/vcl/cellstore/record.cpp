/*
 * Finishes a varint from its second byte on: after 0x80, a byte 0x02 gives 2 << 7, or 256.
 */
#include "vcl/cellstore/record.h"

namespace vcl::cellstore_detail {

std::size_t GetLongVarint(const char*& in, std::size_t value) {
  int shift = 7;
  for (;;) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
    shift += 7;
  }
}

}  // namespace vcl::cellstore_detail
