// Built into the tool and its tests only under the sanitizers: ONNX Runtime, loaded at run time and
// not built with them, keeps a few bytes of its own for the process's life once a session was made
// (they stay even after its environment is released). The leak check leaves allocations made
// inside that library alone and still checks everything of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

// The tool writes nothing of its own to standard error; the leak check's report of the rule above
// would be the only line there.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
