// GLib's constructor allocates a table that it later replaces without freeing (on purpose, for lock-free
// readers). GLib has no frame pointers, so leak reports need the slow unwinder to show that the
// allocation came from a library initialiser; only such allocations are excused.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// libx265 (the test senders' H.265 encoder) keeps some of its encoder's allocations past the close.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:libx265.so\n"; }
