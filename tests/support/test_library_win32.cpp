// Win32 only: a library that kolbrin_test_needs_library imports, which a release can leave out.
extern "C" __declspec(dllexport) int kolbrin_test_library_answer() {
    return 42;
}
