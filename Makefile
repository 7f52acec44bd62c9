# Front door: everything a newcomer needs on a fresh Debian 12 machine.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-release demo clean windows test-windows release

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

test: build
	@BUILD=$(BUILD) scripts/install-deps sandbox-test
	@cd $(BUILD) && ctest --output-on-failure -j2 --timeout 300 -LE reproducible

# Two release builds of one commit, the second without the compiler cache, must give the same bytes.
test-release: build
	@cd $(BUILD) && ctest --output-on-failure -L reproducible

demo: build
	@BUILD=$(BUILD) scripts/install-deps sandbox-test
	@scripts/demo $(BUILD)

# The sandbox's inbox page in headless Chromium (tests/browser/, Python's unittest with Debian's
# Selenium, hence Debian's python3); screenshots go to $(BUILD)/browser-screenshots/.
# `make screenshot` writes the README's picture of the list, docs/inbox.png.
BROWSER_TESTS = BUILD=$(abspath $(BUILD)) /usr/bin/python3 -B -m unittest

.PHONY: test-browser screenshot

test-browser: configure
	@BUILD=$(BUILD) scripts/install-deps browser
	@cmake --build $(BUILD) --target kestro kestro-sandbox
	@cd tests/browser && $(BROWSER_TESTS) discover --pattern 'test_*.py'

screenshot: configure
	@BUILD=$(BUILD) scripts/install-deps browser
	@cmake --build $(BUILD) --target kestro kestro-sandbox
	@cd tests/browser && KESTRO_INBOX_SCREENSHOT=$(abspath docs/inbox.png) $(BROWSER_TESTS) \
	  test_look.LookTest.test_readme_picture

# The example applications of examples/ (README, "Testing your application"), each with its tests
# under `kestro-sandbox exec --accounts per-key`: every test file uses an API key of its own, which
# is an account of its own (e-mails, webhooks, clock, faults), so four files run side by side.
EXAMPLES_WORKERS ?= 4
EXAMPLES_SANDBOX = $(abspath $(BUILD))/kestro-sandbox exec --accounts per-key --

.PHONY: examples

examples: configure
	@BUILD=$(BUILD) scripts/install-deps examples
	@cmake --build $(BUILD) --target kestro-sandbox
	@cd examples/node && NODE_PATH=$(abspath $(BUILD))/node/node_modules \
	  $(EXAMPLES_SANDBOX) node --test --test-concurrency=$(EXAMPLES_WORKERS) test/*.test.js
	@cd examples/python && $(EXAMPLES_SANDBOX) python3 run_tests.py --workers $(EXAMPLES_WORKERS)

# Windows x86-64: kestro.exe cross-built with mingw-w64, tested under Wine. The end-to-end tests
# are the Linux program e2e_test_windows of $(BUILD), which runs kestro.exe against kestro-sandbox.
WIN_BUILD ?= build-win

windows:
	@scripts/install-deps base windows
	@cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WIN_BUILD) --target kestro

test-windows: windows configure
	@cmake --build $(WIN_BUILD)
	@cmake -S . -B $(BUILD) -DKESTRO_WINDOWS_DIR=$(abspath $(WIN_BUILD)) >/dev/null
	@cmake --build $(BUILD) --target e2e_test_windows
	@scripts/wine-prefix start $(WIN_BUILD)
	@status=0; \
	  (cd $(WIN_BUILD) && ctest --output-on-failure -j2 --timeout 300) || status=1; \
	  $(BUILD)/e2e_test_windows || status=1; \
	  scripts/wine-prefix stop $(WIN_BUILD); \
	  exit $$status

# The release as a Windows user gets it, under Wine (tests/windows-release/run): zip, MSI (install,
# upgrade, uninstall), Authenticode, and the self-update of a Windows build to the signed program.
.PHONY: test-windows-release
test-windows-release: windows configure
	@cmake --build $(WIN_BUILD) --target kestro-updatetest-signed
	@cmake --build $(BUILD) --target kestro-sandbox
	@RELEASE_TEST_CMAKE_FLAGS="$(CMAKE_FLAGS)" tests/windows-release/run $(BUILD) $(WIN_BUILD)

clean:
	rm -rf $(BUILD) $(WIN_BUILD)

# A signed release in dist/ (README, "Releasing"): VERSION, RELEASE_BASE_URL, RELEASE_PUBKEY and
# SIGNING_KEY (the minisign secret key's path) are required; WINDOWS_SIGNING_CERT and
# WINDOWS_SIGNING_KEY add Authenticode signatures. scripts/release checks them, then installs
# what it needs.
release:
	@VERSION="$(VERSION)" RELEASE_BASE_URL="$(RELEASE_BASE_URL)" RELEASE_PUBKEY="$(RELEASE_PUBKEY)" \
	  SIGNING_KEY="$(SIGNING_KEY)" WINDOWS_SIGNING_CERT="$(WINDOWS_SIGNING_CERT)" \
	  WINDOWS_SIGNING_KEY="$(WINDOWS_SIGNING_KEY)" WINDOWS_SIGNING_PASSWORD_FILE="$(WINDOWS_SIGNING_PASSWORD_FILE)" \
	  WINDOWS_SIGNING_TIMESTAMP_URL="$(WINDOWS_SIGNING_TIMESTAMP_URL)" CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/release

# Robustness: the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# libFuzzer targets of fuzz/ (built with clang), each run for FUZZ_SECONDS.
SANITIZE_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: test-sanitize fuzz

# A sanitizer finding aborts the process, so a child's report never passes for an ordinary exit status 1.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKESTRO_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_BUILD)
	@BUILD=$(SANITIZE_BUILD) scripts/install-deps sandbox-test
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 ctest --output-on-failure -j2 --timeout 600

fuzz:
	@scripts/install-deps base fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DKESTRO_FUZZ=ON -DKESTRO_TESTS=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers
	@fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Performance: release build against reference programs, medians and ratios against the budget
# (bench/README.md), then the inbox page's first render in headless Chromium, then the sandbox's
# storage. BENCH_RUNS, BENCH_MB, BENCH_INBOX_RUNS and BENCH_SANDBOX_* scale it.
BENCH_BUILD ?= build-bench

.PHONY: bench

bench:
	@BUILD=$(BENCH_BUILD) scripts/install-deps base bench browser
	@bench/run.sh $(BENCH_BUILD)
	@bench/inbox-first-render $(BENCH_BUILD)
	@bench/sandbox $(BENCH_BUILD)

# Installing: the programs, their manual pages and the completion files under PREFIX (and
# DESTDIR, for staging); `make uninstall` removes exactly those files again. `make deb` packs the
# same tree, below /usr, as kestro_<version>_amd64.deb and kestro-sandbox_<version>_amd64.deb in
# this folder. All three build only what is installed (the target install-files), no test.
# `make test-package` checks them (tests/package/run) without installing anything.
PREFIX ?= /usr/local

.PHONY: programs install uninstall deb test-package

# What the installs install, built without them: `make programs && sudo make install` builds as
# the user and installs as root.
programs: configure
	@cmake --build $(BUILD) --target install-files

install: programs
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip >/dev/null

uninstall: programs
	@scripts/uninstall "$(BUILD)" "$(PREFIX)" "$(DESTDIR)"

deb: programs
	@scripts/install-deps package
	@cd $(BUILD) && rm -f kestro_*.deb kestro-sandbox_*.deb && cpack -G DEB >/dev/null
	@rm -f kestro_*.deb kestro-sandbox_*.deb && mv $(BUILD)/kestro_*.deb $(BUILD)/kestro-sandbox_*.deb .
	@ls kestro_*.deb kestro-sandbox_*.deb

test-package: deb
	@tests/package/run $(BUILD) kestro_*.deb kestro-sandbox_*.deb
