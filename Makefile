# Two commands set everything up on a fresh Debian machine:
#   make run    build the program and run it
#   make test   build and run every test
# Both install the Debian packages they need first (tools/install-deps).

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
DEMO       ?= $(BUILD)/demo-library
CONTAINER  ?= $(BUILD)/demo-container
# LIBRARY=DIR: your own folder, run as an installed program would be (its standard folders,
# access asked of you). Unset: the demo library, in a container of its own, access granted.
LIBRARY    ?=
ARGS       ?=
JOBS       ?= $(shell nproc)

CMAKE_FLAGS = -G Ninja

.PHONY: all deps build run install deb test thread-safety tsan valgrind sanitize format clean

all: build

deps:
	@tools/install-deps

# The program, optimised.
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

# The program as a system installs it: `make install PREFIX=/usr DESTDIR=/tmp/stage` puts it in
# DESTDIR/PREFIX (bin/, share/dedodurur/web, the menu entry, icons, manual page, documents).
PREFIX     ?= /usr/local
DESTDIR    ?=
install: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target dedodurur dedodurur-data
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --strip

# A Debian package of the above in $(BUILD)/, its Depends computed by dpkg-shlibdeps; checked
# by lintian, which must report no error.
deb: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS) --target dedodurur dedodurur-data
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error --tag-display-limit 0 $(BUILD)/dedodurur_*.deb

# Builds only what it runs. The demo library is generated once; its statistics, bag and kept
# list stay in its container, apart from those of a library of your own.
run: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS) --target dedodurur make-demo-library
ifeq ($(strip $(LIBRARY)),)
	@[ -d $(DEMO) ] || $(BUILD)/make-demo-library $(DEMO)
	$(BUILD)/dedodurur --container $(CONTAINER) --access granted --library $(DEMO) $(ARGS)
else
	$(BUILD)/dedodurur --library $(LIBRARY) $(ARGS)
endif

# Every test program, the program itself included, built with AddressSanitizer and UBSan:
# one build that both tests and checks memory, so that CI stays small.
test: deps
	cmake -S . -B $(BUILD)-test $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DDEDODURUR_SANITIZER=address
	cmake --build $(BUILD)-test -j $(JOBS)
	cd $(BUILD)-test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Every target compiled by clang with -Wthread-safety as an error: each member marked GUARDED_BY
# is touched only under its mutex, on every path, not just those a test runs. Compiles only.
thread-safety: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-tsa $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DDEDODURUR_THREAD_SAFETY=ON
	cmake --build $(BUILD)-tsa -j $(JOBS)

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
	rm -rf $(BUILD) $(BUILD)-test $(BUILD)-tsa $(BUILD)-tsan $(BUILD)-valgrind
