// Built into the tool and its tests only under the sanitizers: ONNX Runtime, loaded at run time and
// not built with them, keeps a few bytes of its own for the process's life once a session was made
// (they stay even after its environment is released). The leak check leaves allocations made
// inside that library alone and still checks everything of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
