// Holds, for the whole process, the daemon's Thrift multiplexed processor: the daemon builds
// it, hands it over here and takes it back when it starts its Thrift server. Static members
// only; no objects of the class are made.
//
// No lock: the shared pointer's count is atomic, but the held pointer itself must not be
// replaced or cleared while another thread copies it. The daemon sets it before it starts its
// server and clears it only when no thread reads it any more.
#pragma once

#include <thrift/processor/TMultiplexedProcessor.h>

#include <memory>

class KThriftServerLib {
 public:
  KThriftServerLib() = delete;

  // A copy sharing ownership; empty when none is held.
  static std::shared_ptr<apache::thrift::TMultiplexedProcessor> GetServerProcessor();
  // Holds `processor`; the one held before loses this reference.
  static void SetServerProcessor(std::shared_ptr<apache::thrift::TMultiplexedProcessor> processor);
  // Holds nothing; the processor held before loses this reference and is destroyed when it
  // was the last one.
  static void DestroyServerProcessor();

 private:
  static std::shared_ptr<apache::thrift::TMultiplexedProcessor> processor_;
};
