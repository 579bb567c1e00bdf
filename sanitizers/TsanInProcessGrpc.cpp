// Linked, in the ThreadSanitizer build, into the test programs that run a gRPC C-core server and
// its client in one process. There both sides' errors and metadata are absl::Status and
// absl::Cord values handed between gRPC's threads through atomic reference counts inside
// Debian's Abseil, whose frames carry no symbols, so no suppression can name them. The copies and
// frees those uninstrumented libraries make through the sanitizer's interceptors are not
// recorded; their locks still are, and every access of this project's code is checked as
// everywhere else.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
