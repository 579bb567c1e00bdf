#include "tests/session/SessionTestSupport.h"

namespace kwmtest {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

std::vector<std::string> SystemLogCapture::TextsOf(const std::string& tag) {
  std::vector<std::string> texts;
  for (const auto& r : Records())
    if (r.tag == tag) texts.push_back(r.text);
  return texts;
}

ConnectionThread::ConnectionThread() {
  std::unique_lock<std::mutex> hold(lock_);
  thread_ = std::thread([this] { Loop(); });
  changed_.wait(hold, [this] { return tid_ != pthread_t{}; });
}

ConnectionThread::~ConnectionThread() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ConnectionThread::Run(const std::function<void()>& task) {
  std::unique_lock<std::mutex> hold(lock_);
  task_ = task;
  done_ = false;
  changed_.notify_all();
  changed_.wait(hold, [this] { return done_; });
}

void ConnectionThread::Loop() {
  std::unique_lock<std::mutex> hold(lock_);
  tid_ = pthread_self();
  changed_.notify_all();
  for (;;) {
    changed_.wait(hold, [this] { return stop_ || task_; });
    if (!task_) return;
    std::function<void()> task = std::move(task_);
    task_ = nullptr;
    hold.unlock();
    task();
    hold.lock();
    done_ = true;
    changed_.notify_all();
  }
}

void RecordingTransport::close() {
  ++closes_;
  if (!failure_.empty()) throw TTransportException(TTransportException::UNKNOWN, failure_);
}

MemoryConnection::MemoryConnection(std::shared_ptr<TTransport> in, std::shared_ptr<TTransport> out)
    : input(std::make_shared<TBinaryProtocol>(std::move(in))),
      output(std::make_shared<TBinaryProtocol>(std::move(out))) {}

MemoryConnection::~MemoryConnection() {
  if (open_) End();
}

void MemoryConnection::Open() {
  Run([this] { ClientManager::GetInstance()->createContext(input, output); });
  open_ = true;
}

void MemoryConnection::End() {
  Run([this] { ClientManager::GetInstance()->deleteContext(nullptr, input, output); });
  open_ = false;
}

ClientContext* MemoryConnection::Context() {
  pthread_t tid = thread_.tid();
  return ClientManager::GetInstance()->GetContext(&tid, true);
}

}  // namespace kwmtest
