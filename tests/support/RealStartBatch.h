// For a test executable that defines grpc_call_start_batch itself (its definition takes the place
// of the runtime's for the library too): the runtime's own, to pass the batches on to.
#pragma once

#include <dlfcn.h>
#include <grpc/grpc.h>

namespace kwmtest {

inline grpc_call_error RealStartBatch(grpc_call* call, const grpc_op* ops, size_t nops, void* tag,
                                      void* reserved) {
  typedef grpc_call_error (*StartBatchFn)(grpc_call*, const grpc_op*, size_t, void*, void*);
  static StartBatchFn real =
      reinterpret_cast<StartBatchFn>(dlsym(RTLD_NEXT, "grpc_call_start_batch"));
  return real(call, ops, nops, tag, reserved);
}

}  // namespace kwmtest
