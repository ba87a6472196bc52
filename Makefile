# The two entry points: `make run` and `make test`. Everything they need is
# installed by scripts/install-deps (Debian packages and npm only).
JOBS ?= $(shell nproc)
RELEASE := build/release
CHECK := build/check
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
# libstdc++ 12's <expected> needs clang 16 or later.
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
# The suites where threads meet: the engine's connection and stream threads,
# the body decoder's thread, the log channels, and the real server end to end.
TSAN_TESTS ?= .

.PHONY: run test deps build-release build-check test-unit test-asan test-tsan fuzz browser-deps clean

deps:
	scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DVANTRO_TESTS=OFF >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target vantro

run: build-release
	mkdir -p certs
	./$(RELEASE)/vantro

build-check: deps
	cmake -S . -B $(CHECK) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_WERROR=ON >/dev/null
	cmake --build $(CHECK) -j $(JOBS)

browser-deps:
	@if [ -f tests/browser/package.json ]; then scripts/install-browser-deps; fi

test-unit: build-check browser-deps
	cd $(CHECK) && ctest -j $(JOBS) --output-on-failure

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DVANTRO_WERROR=ON -DVANTRO_SANITIZE=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure -E '^browser$$'

# The tests under ThreadSanitizer; test_e2e of this build starts the TSan
# build of the server. Narrow with TSAN_TESTS (a ctest -R pattern).
test-tsan: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_WERROR=ON -DVANTRO_TSAN=ON >/dev/null
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -j $(JOBS) --output-on-failure -E '^browser$$' -R '$(TSAN_TESTS)'

# Each fuzz target for FUZZ_SECONDS seconds after replaying the committed seeds
# and regression inputs (fuzz/run; clang with libFuzzer, ASan and UBSan).
fuzz: deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANTRO_FUZZ=ON -DVANTRO_TESTS=OFF >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	ctest --test-dir $(FUZZ)/fuzz --output-on-failure
	fuzz/run $(FUZZ) $(FUZZ_SECONDS)

# All tests, then the same suites under ASan+UBSan; CTest's summary closes each.
test: test-unit test-asan

clean:
	rm -rf build
