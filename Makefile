# The two entry points: `make run` and `make test`. Everything they need is
# installed by scripts/install-deps (Debian packages and npm only).
JOBS ?= $(shell nproc)
RELEASE := build/release
CHECK := build/check
ASAN := build/asan

.PHONY: run test deps build-release build-check test-unit test-asan browser-deps clean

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

# All tests, then the same suites under ASan+UBSan; CTest's summary closes each.
test: test-unit test-asan

clean:
	rm -rf build
