// Built as libcrypto.so.3 (tests/support/CMakeLists.txt): found first on the library path of a
// test, it loads like OpenSSL's library but offers none of its functions.
extern "C" int oskel_libcrypto_stand_in() { return 0; }
