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

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: all deps build run test sanitize asan asan-all tsan format clean

all: build

deps:
	@tools/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The demo library is generated once; LIBRARY=DIR runs on another folder instead.
run: build
	@[ "$(LIBRARY)" != "$(BUILD)/demo-library" ] || [ -d $(LIBRARY) ] || \
	  $(BUILD)/make-demo-library $(LIBRARY)
	$(BUILD)/dedodurur --container $(CONTAINER) --access granted --library $(LIBRARY) $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests under AddressSanitizer+UBSan and under ThreadSanitizer (`make asan-all` runs
# every test program under ASan, the real platform's and the program's too; it takes longer).
# ThreadSanitizer cannot see GLib's futex-based locks, so the tests of the real platform are
# not for it.
sanitize: asan tsan

asan: deps
	cmake -S . -B $(BUILD)-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DDEDODURUR_SANITIZER=address
	cmake --build $(BUILD)-asan -j $(JOBS) --target unit_tests
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit

asan-all: deps
	cmake -S . -B $(BUILD)-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DDEDODURUR_SANITIZER=address
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B $(BUILD)-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DDEDODURUR_SANITIZER=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target unit_tests
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L unit

format:
	git ls-files -z -- '*.cc' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
