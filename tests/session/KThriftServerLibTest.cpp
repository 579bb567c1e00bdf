// The processor holder: empty until set and after it is destroyed; copies handed out earlier
// keep their processor alive.
#include <gtest/gtest.h>

#include <memory>

#include "libkwm/infra/KThriftServerLib.h"

namespace {

using apache::thrift::TMultiplexedProcessor;

TEST(KThriftServerLib, EmptyBeforeSetAndAfterDestroy) {
  EXPECT_FALSE(KThriftServerLib::GetServerProcessor());
  auto processor = std::make_shared<TMultiplexedProcessor>();
  KThriftServerLib::SetServerProcessor(processor);
  EXPECT_EQ(KThriftServerLib::GetServerProcessor(), processor);
  KThriftServerLib::DestroyServerProcessor();
  EXPECT_FALSE(KThriftServerLib::GetServerProcessor());
  EXPECT_EQ(processor.use_count(), 1) << "the holder dropped its reference";
}

TEST(KThriftServerLib, EarlierCopyKeepsTheProcessorAlive) {
  std::weak_ptr<TMultiplexedProcessor> watch;
  std::shared_ptr<TMultiplexedProcessor> copy;
  {
    auto processor = std::make_shared<TMultiplexedProcessor>();
    watch = processor;
    KThriftServerLib::SetServerProcessor(processor);
  }
  copy = KThriftServerLib::GetServerProcessor();
  KThriftServerLib::DestroyServerProcessor();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(copy.use_count(), 1);
  copy.reset();
  EXPECT_TRUE(watch.expired()) << "destroyed with its last reference";

  // Replacing drops the reference to the earlier one.
  auto first = std::make_shared<TMultiplexedProcessor>();
  auto second = std::make_shared<TMultiplexedProcessor>();
  KThriftServerLib::SetServerProcessor(first);
  KThriftServerLib::SetServerProcessor(second);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(KThriftServerLib::GetServerProcessor(), second);
  KThriftServerLib::DestroyServerProcessor();
}

}  // namespace
