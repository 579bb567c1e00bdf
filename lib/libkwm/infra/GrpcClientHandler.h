// The handler thread of one outside gRPC client. It waits on the client's completion queue,
// where the batches of all the client's internal calls complete, and moves each call's tag one
// stage on: it relays the service daemon's initial metadata, each reply message and finally the
// status, details and trailing metadata to the outside client through the call's GrpcToMovi,
// and asks the internal call for the next message or the status. A finished call leaves the
// client's tag map with both its sides.
//
// A send to the outside client is waited for 200 ms; one still open then is parked, retried on
// every wake-up, and the queue is polled every 50 ms while any send is parked. Otherwise the
// thread sleeps until the next event.
//
// Started by the proxy's call start (GrpcToMovi::CreateGrpcCall) with the client's
// grpcMoviCallInfo; stopped by the client manager's destructor, which sets the handler-terminate
// flag and shuts the queue down under the handler mutex, then joins the thread. The thread holds
// the handler mutex while it handles an event (never while it waits on the client's queue);
// lock order: handler mutex, the client's tag mutex, the registry's lock.
#pragma once

// The thread's start routine; `arg` is the client's grpcMoviCallInfo. It copies the queue and
// the manager from the record (under the handler mutex) and never reads the record's call fields
// again. Ends with pthread_exit(NULL), which runs GrpcHandlerThreadCleanup.
void* GrpcHandleCall(void* arg);

// The thread's exit handler: sets the handler state to HANDLER_THREAD_EXITED under the handler
// mutex.
void GrpcHandlerThreadCleanup(void* arg);
