// Reports of ThreadSanitizer that concern libraries built without it, read by
// the sanitizer's runtime when a test program runs under it (unused otherwise).
//
// - Boost.Regex keeps the backtracking memory of its matcher in a lock-free
//   cache of blocks inside the compiled library; the sanitizer cannot see the
//   atomics that hand a block from one thread to the next, and reports the
//   matcher's writes into a reused block as races. Each worker matches its own
//   text, so the matcher touches no shared data of ours.
// - The test server's HTTP library is a prebuilt shared library.
extern "C" const char* __tsan_default_suppressions() {
    // Every search of the matcher runs under find_imp or match_imp (inlined
    // frames are named without their namespace).
    return "race:perl_matcher\n"
           "race:find_imp\n"
           "race:match_imp\n"
           "race:save_state_init\n"
           "race:libcpp-httplib.so\n";
}
