// read, poll, pipe2 and fork are wrapped inside the reader tests' executable (its definitions take the place
// of the C library's for the library too). They pass every call through unless armed:
//   ArmReadEagain(fd, n): the next n reads of fd fail with EAGAIN, without reading;
//   ArmPollFailure(error): the next poll fails with `error`;
//   ArmPipeFailure(n) / ArmForkFailure(n): the n-th pipe2 / fork from now (1 = the next) fails
//   with EMFILE / EAGAIN.
#pragma once

namespace readertest {

void ArmReadEagain(int fd, int count);
// Reads of the armed descriptor that were answered with EAGAIN since it was armed.
int EagainsGiven();
void ArmPollFailure(int error);
void ArmPipeFailure(int nth);
void ArmForkFailure(int nth);

}  // namespace readertest
