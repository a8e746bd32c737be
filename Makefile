# Two commands set everything up on a fresh Debian machine:
#   make run    build the program and run it
#   make test   build and run every test
# Both install the Debian packages they need first (tools/install-deps).

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
CONTAINER  ?= $(BUILD)/demo-container
LIBRARY    ?= $(BUILD)/demo-library
ARGS       ?=
JOBS       ?= $(shell nproc)

CMAKE_FLAGS = -G Ninja

.PHONY: all deps build run test tsan valgrind sanitize format clean

all: build

deps:
	@tools/install-deps

# The program, optimised.
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

# The demo library is generated once; LIBRARY=DIR runs on another folder instead.
run: build
	@[ "$(LIBRARY)" != "$(BUILD)/demo-library" ] || [ -d $(LIBRARY) ] || \
	  $(BUILD)/make-demo-library $(LIBRARY)
	$(BUILD)/dedodurur --container $(CONTAINER) --access granted --library $(LIBRARY) $(ARGS)

# Every test program, the program itself included, built with AddressSanitizer and UBSan:
# one build that both tests and checks memory, so that CI stays small.
test: deps
	cmake -S . -B $(BUILD)-test $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DDEDODURUR_SANITIZER=address
	cmake --build $(BUILD)-test -j $(JOBS)
	cd $(BUILD)-test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The unit tests under ThreadSanitizer. It cannot see GLib's futex-based locks, so the tests of
# the real platform are not for it.
tsan: deps
	cmake -S . -B $(BUILD)-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DDEDODURUR_SANITIZER=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target unit_tests
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L unit

# The tests that drive libvips, FFmpeg and libjpeg under Valgrind memcheck, from a build without
# sanitizers: ASan cannot see what those uninstrumented libraries write into our buffers.
valgrind: deps
	cmake -S . -B $(BUILD)-valgrind $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEDODURUR_VALGRIND=ON
	cmake --build $(BUILD)-valgrind -j $(JOBS) --target media_tests
	cd $(BUILD)-valgrind && ctest --output-on-failure -j $(JOBS) -L valgrind

sanitize: test tsan valgrind

format:
	git ls-files -z -- '*.cc' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD)-test $(BUILD)-tsan $(BUILD)-valgrind
