// Reports of ThreadSanitizer that concern libraries built without it, read by
// the sanitizer's runtime in every program built with it (the test programs
// and the quillkeep binary the command-line tests run); unused otherwise.
//
// - Boost.Regex keeps the backtracking stacks of its matchers in a cache of
//   memory blocks inside libboost_regex.so.1.74.0 (get_mem_block and
//   put_mem_block), handed from one thread to the next with atomics that the
//   sanitizer cannot see, the library not being instrumented. The matcher
//   itself is header code: for our CountingIterator it is instantiated, and
//   instrumented, in our own objects, so its writes of saved states into a
//   block that another thread used before are reported as races between two
//   frames of ours. "called_from_lib:libboost_regex.so" cannot help: it only
//   stops the sanitizer from watching the calls the library makes itself (here
//   the blocks' operator new), and every one of these reports stays.
//   Suppressed instead is a race whose stack passes through the constructor of
//   a saved state (saved_state, saved_single_repeat, saved_matched_paren,
//   saved_repeater, saved_position, ...): those constructors write nothing but
//   the matcher's own backtracking stack. A race on the searched text or on
//   anything else of ours is still reported, matcher frames or not.
// - The test server's HTTP library is a prebuilt shared library: the calls it
//   makes itself (memcmp over its own buffers, its allocations) are not watched.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::re_detail_*::saved_\n"
           "called_from_lib:libcpp-httplib.so\n";
}
