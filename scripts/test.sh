#!/usr/bin/env bash
# Installs what the tests need, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs the whole test suite, runs the threaded code's tests again under ThreadSanitizer, then builds the fuzz
# targets with clang and runs each for a bounded time.
# Browser, relay and end-to-end tests make their own network namespaces, which needs root.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

jobs="${ORVANE_JOBS:-$(nproc)}"
build="${ORVANE_TEST_BUILD_DIR:-$root/build-tests}"

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_SANITIZE=ON \
    -DORVANE_BUILD_TESTS=ON \
    -DORVANE_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"

# Leaks are reported; sanitizer findings fail the test that caused them.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"

# Tests keep to their own HOME; XDG variables of the caller would point them back at the user's folders.
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" "$@"

# ThreadSanitizer on the threaded code (audio engine, signalling client, WebRTC manager, media transport,
# session controller, listening service): only their test executables, in a build of their own, since its
# objects differ from the AddressSanitizer build's. The browser suites run in the build above only.
tsan_build="${ORVANE_TSAN_BUILD_DIR:-$root/build-tsan}"
tsan_targets=(audio_tests core_tests signalling_tests webrtc_unit_tests webrtc_manager_tests
              rtc_unit_tests rtc_connection_tests orvane_service_tests orvane-listening-service)
cmake -S "$root" -B "$tsan_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_TSAN=ON \
    -DORVANE_BUILD_TESTS=ON \
    -DORVANE_BUILD_BENCHMARKS=OFF
cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}"
# A race ends the test (and a listening service started by one) at once; suppressions only for what lies
# wholly inside third-party libraries, each with its reason in the file. GLib (beneath libnice) is not
# instrumented and hands its slice allocator's blocks between threads under locks of its own that
# ThreadSanitizer cannot see; G_SLICE=always-malloc makes it use malloc, which ThreadSanitizer follows.
G_SLICE=always-malloc \
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}" \
    ctest --test-dir "$tsan_build" --output-on-failure --timeout 900 -j "$jobs" \
        -L '^(audio|core|signalling|webrtc|rtc|service)$'

if compgen -G "$root/fuzz/*/CMakeLists.txt" > /dev/null; then
    fuzz_build="${ORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
    cmake -S "$root" -B "$fuzz_build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DORVANE_BUILD_FUZZERS=ON -DORVANE_BUILD_PLUGIN=OFF -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF
    cmake --build "$fuzz_build" -j "$jobs"
    ctest --test-dir "$fuzz_build" --output-on-failure -L fuzz
fi
