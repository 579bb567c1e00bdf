// A connection thread's context with its stream pieces made (record, publisher, stream queue
// and protocol, thread id storage) and a channel to the test service, for tests of the stream
// call and its thread against the real test service and a real broker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon/MoviEventsPublisher.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/MoviToThrift.h"
#include "libkwm/infra/ThriftStream.h"
#include "libkwm/infra/ThriftToMovi.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/TestServiceProcess.h"
#include "test_service.pb.h"

namespace kwmtest {

// Points every publisher made from now on at `port`, with short bounds.
inline void UseBroker(int port) {
  MoviEventsPublisher::BrokerSettings settings;
  settings.port = port;
  settings.connectTimeoutMs = 500;
  settings.waitTimeoutMs = 500;
  MoviEventsPublisher::SetBrokerSettings(settings);
}

// The stream call and its thread on a connection thread, against the test service and a broker.
class StreamCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    ASSERT_TRUE(broker_.Running());
    UseBroker(broker_.Port());
    connection_.Open();
    connection_.Run([&] {
      Manager()->InitStreamCallInfo(&info_);
      ASSERT_NE(info_, nullptr);
      info_->publisher = Manager()->GetMoviEventPublisher();
      ASSERT_NE(info_->publisher, nullptr);
      info_->ownerThread = pthread_self();
      ASSERT_EQ(Manager()->CreateStreamCompletionQueue(nullptr), 0);
      protocol_ = Manager()->CreateStreamProtocol();
      Manager()->SetStreamThreadId(new pthread_t());
      channel_ = Manager()->CreateMoviChannel(service_.target().c_str(), nullptr, nullptr);
      Manager()->AddMoviChannel("test", channel_);
    });
  }
  void TearDown() override {
    if (connection_.Context() != nullptr) connection_.End();
  }

  // Starts one stream of `count` replies, `delayMs` apart, to `topic`; returns the result and
  // leaves the acknowledging writer's status in *status.
  int Start(const std::string& topic, int count, int delayMs, bool startThread,
            grpc_status_code* status = nullptr) {
    int result = -1;
    connection_.Run([&] {
      kwmtest::StreamRequest request;
      request.set_count(count);
      request.set_delay_ms(delayMs);
      std::string bytes = request.SerializeAsString();
      ThriftToMovi translator(nullptr, 16);
      translator.protoBuf = static_cast<uint8_t*>(realloc(translator.protoBuf, bytes.size() + 1));
      memcpy(translator.protoBuf, bytes.data(), bytes.size());
      translator.protoLen = static_cast<uint32_t>(bytes.size());
      translator.topic = topic;
      auto* tag = new thrift_stream_tag_s();
      tag->memBuf = Manager()->GetStreamBuffer().get();
      tag->writer = new MoviToThrift(protocol_.get(), nullptr, "Stream", 0, 16);
      ASSERT_EQ(Manager()->AddStreamTag(tag->tagId, tag), 0);
      info_->currentTag = tag;
      MoviToThrift ack(protocol_.get(), nullptr, "Stream", 0, 16);
      std::string method = kwmtest::TestServiceProcess::MethodPath("Stream");
      result = translator.CreateStreamCall(channel_, Manager()->GetStreamCompletionQueue(),
                                           method.c_str(), nullptr, info_, ack,
                                           Manager()->GetStreamThreadId(), "client",
                                           startThread, nullptr);
      if (status != nullptr) *status = ack.status;
    });
    return result;
  }

  int State() {
    ClientContext* ctx = info_->context;
    pthread_mutex_lock(ctx->streamMutex);
    int state = *ctx->streamThreadState;
    pthread_mutex_unlock(ctx->streamMutex);
    return state;
  }

  kwmtest::TestServiceProcess service_;
  kwmtest::MosquittoBroker broker_;
  MemoryConnection connection_;
  thriftStreamCallInfo* info_ = nullptr;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol_;
  grpc_channel* channel_ = nullptr;
};


}  // namespace kwmtest
