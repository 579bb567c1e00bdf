#include "libkwm/infra/KThriftServerLib.h"

#include <utility>

std::shared_ptr<apache::thrift::TMultiplexedProcessor> KThriftServerLib::processor_;

std::shared_ptr<apache::thrift::TMultiplexedProcessor> KThriftServerLib::GetServerProcessor() {
  return processor_;
}

void KThriftServerLib::SetServerProcessor(
    std::shared_ptr<apache::thrift::TMultiplexedProcessor> processor) {
  processor_ = std::move(processor);
}

void KThriftServerLib::DestroyServerProcessor() { processor_.reset(); }
