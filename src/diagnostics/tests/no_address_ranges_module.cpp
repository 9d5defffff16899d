// A shared module whose debug information has no address ranges: the build removes its
// .debug_aranges after linking, so a trace through it is symbolised by the full pass over its
// line table.

extern "C" [[gnu::noinline]] void callWithoutAddressRanges(void (*call)(int*), int* line) {
    *line = __LINE__ + 1;
    call(line);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}
