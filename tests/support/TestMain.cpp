// GoogleTest's main for every test executable: gRPC's runtime is initialised once, before the
// first test, and shut down after the last.
#include <gtest/gtest.h>
#include <grpc/grpc.h>

namespace {
class GrpcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { grpc_init(); }
  void TearDown() override { grpc_shutdown_blocking(); }  // gRPC's threads joined before exit
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new GrpcEnvironment);
  return RUN_ALL_TESTS();
}
