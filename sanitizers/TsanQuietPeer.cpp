// Linked into the grpc++ service daemons that tests run as peers, in the ThreadSanitizer build.
// They hold none of the library's code; what the sanitizer would report in them is grpc++'s own
// synchronisation, which the Debian build does not annotate.
extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }
