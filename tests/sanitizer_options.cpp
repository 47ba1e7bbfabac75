// Default sanitizer options for the test programs of a sanitized build. The
// panic hook's fatal-signal tests install their own handlers, so ASan must
// leave those signals alone; any other finding fails the test.

extern "C" {

const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=1";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"
