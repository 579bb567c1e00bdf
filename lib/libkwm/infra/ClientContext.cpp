#include "libkwm/infra/ClientContext.h"

#include <new>

#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"

ClientContext::ClientContext() {
  channelMap = new (std::nothrow) ChannelMap();
  if (channelMap == nullptr) {
    LogManager::GetInstance()->TraceThrift("%s: Memory allocation for channel map failed",
                                           "ClientContext");
    KWM_ASSERT(channelMap != nullptr);
  }
}

// Strings and shared pointers go with the members; the manager has released the rest.
ClientContext::~ClientContext() = default;
