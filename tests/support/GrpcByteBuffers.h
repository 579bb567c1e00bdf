// gRPC C-core byte buffers made and read with the core's own functions, so that what a test
// sends or checks does not depend on the library's packing code.
#pragma once

#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <grpc/slice.h>

#include <string>

namespace kwmtest {

inline std::string SliceText(const grpc_slice& slice) {
  return std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)),
                     GRPC_SLICE_LENGTH(slice));
}

// Every byte of `buffer`, slice after slice; "" for NULL or a buffer that cannot be read.
inline std::string ByteBufferText(grpc_byte_buffer* buffer) {
  std::string text;
  grpc_byte_buffer_reader reader;
  if (buffer == nullptr || !grpc_byte_buffer_reader_init(&reader, buffer)) return text;
  grpc_slice slice;
  while (grpc_byte_buffer_reader_next(&reader, &slice) != 0) {
    text += SliceText(slice);
    grpc_slice_unref(slice);
  }
  grpc_byte_buffer_reader_destroy(&reader);
  return text;
}

// A buffer of one slice holding a copy of `bytes`; the caller destroys it.
inline grpc_byte_buffer* ByteBufferOf(const std::string& bytes) {
  grpc_slice slice = grpc_slice_from_copied_buffer(bytes.data(), bytes.size());
  grpc_byte_buffer* buffer = grpc_raw_byte_buffer_create(&slice, 1);
  grpc_slice_unref(slice);
  return buffer;
}

}  // namespace kwmtest
