// Points the sanitizer runtimes of the fuzz targets at the llvm-symbolizer of
// their own compiler, so reports name files and lines without any environment
// set up; ASAN_OPTIONS / UBSAN_OPTIONS still override it.
#ifdef VANTREL_SYMBOLIZER

extern "C" const char* __asan_default_options() { return "external_symbolizer_path=" VANTREL_SYMBOLIZER; }
extern "C" const char* __ubsan_default_options() { return "external_symbolizer_path=" VANTREL_SYMBOLIZER; }

#endif
