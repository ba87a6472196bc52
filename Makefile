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
# What the sanitizer and TSan passes run again after the native run of every
# suite: the unit tests and the end-to-end core (tests/e2e/core.filter).
REPEAT_LABELS ?= ^(unit|core)$$

.PHONY: run test deps build-release build-check test-unit test-asan test-tsan fuzz browser-deps clean
.PHONY: armhf armhf-deps armhf-configure test-armhf install deb test-deb deps-run deps-deb
ARMHF := build/armhf
DEB := build/deb

# Building and running need the compiler and libraries only; the tests add
# their tools, the browser, the sanitizer runtimes and the benchmark peers.
deps-run:
	scripts/install-deps run

deps:
	scripts/install-deps test

deps-deb:
	scripts/install-deps deb

build-release: deps-run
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
	  ctest -j $(JOBS) --output-on-failure -L '$(REPEAT_LABELS)'

# The tests under ThreadSanitizer; test_e2e of this build starts the TSan
# build of the server. Narrow with TSAN_TESTS (a ctest -R pattern).
test-tsan: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_WERROR=ON -DVANTRO_TSAN=ON >/dev/null
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest -j $(JOBS) --output-on-failure -L '$(REPEAT_LABELS)' -R '$(TSAN_TESTS)'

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

# 32-bit ARMv7 (Debian armhf): cross toolchain and -dev packages by multiarch,
# then the server, the unit tests and the fuzz replays in Release. The armhf
# test_e2e is not built: the native one drives the armhf server.
armhf-deps:
	scripts/install-armhf-deps

# One armhf build serves the package and the emulated tests, so the tests run
# the hardened Release binary that ships (and CI builds armhf once).
armhf-configure: armhf-deps
	cmake -S . -B $(ARMHF) -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DVANTRO_WERROR=ON -DVANTRO_DEB=ON -DCMAKE_INSTALL_PREFIX=/usr \
	  -DVANTRO_DEB_DIR=$(CURDIR)/$(DEB) $(call deb_cmake_flags,armhf) \
	  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null

armhf: armhf-configure
	cmake --build $(ARMHF) -j $(JOBS) --target vantro $$(cmake --build $(ARMHF) --target help | \
	  sed -n 's/^\.\.\. \(test_[a-z]*\|[a-z_]*_fuzz\)$$/\1/p' | grep -vx test_e2e)

# The armhf unit tests under qemu, then the native end-to-end suite against the
# armhf server under qemu.
test-armhf: armhf build-check
	JOBS=$(JOBS) scripts/test-armhf $(ARMHF) $(CHECK)

# Binary to /usr/local/bin, unit, example configuration; then the service user
# and /var/lib/vantro (scripts/install-service). Start: systemctl enable --now vantro
install: build-release
	cmake --install $(RELEASE) --strip
	scripts/install-service

# Debian packages for this machine's architecture and for armhf, in build/deb
# (Release builds without tests, installed under /usr, packed by CPack), built
# with Debian's hardening flags for each architecture as dpkg-buildflags gives
# them (stack protector, fortified functions, read-only relocations, BIND_NOW).
deb_flags = $$(DEB_HOST_ARCH=$(1) DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(2))
deb_cmake_flags = -DCMAKE_CXX_FLAGS="$(call deb_flags,$(1),CXXFLAGS) $(call deb_flags,$(1),CPPFLAGS)" \
  -DCMAKE_C_FLAGS="$(call deb_flags,$(1),CFLAGS) $(call deb_flags,$(1),CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(call deb_flags,$(1),LDFLAGS)"

deb: deps-deb
	cmake -S . -B $(DEB)/native -DCMAKE_BUILD_TYPE=Release -DVANTRO_TESTS=OFF -DVANTRO_DEB=ON \
	  -DCMAKE_INSTALL_PREFIX=/usr $(call deb_cmake_flags,$$(dpkg --print-architecture)) >/dev/null
	cmake --build $(DEB)/native -j $(JOBS) --target vantro
	cd $(DEB)/native && cpack -G DEB >/dev/null
	$(MAKE) armhf-configure
	cmake --build $(ARMHF) -j $(JOBS) --target vantro
	cd $(ARMHF) && cpack -G DEB >/dev/null
	@ls -1 $(DEB)/*.deb

# The packages checked: dpkg-deb, lintian, then (as root) installed, upgraded
# and removed on this machine, and the armhf binary answering under qemu.
test-deb: deb deps
	packaging/check-deb $(DEB)

clean:
	rm -rf build
