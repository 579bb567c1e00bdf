// Linked into every program of the ThreadSanitizer build but the service daemons tests run as
// peers. gRPC's C core hands its own objects (call and watch records, errors as absl::Status and
// absl::Cord values, metadata strings) between its threads through atomics inside Debian's
// uninstrumented gRPC and Abseil, often in frames without symbols that no suppression can name.
// The copies and frees those uninstrumented libraries make through the sanitizer's interceptors
// are therefore not recorded; their locks still are (and absl::Mutex through TsanAbslSync.cpp),
// and every access this project's code makes is checked as everywhere else.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
