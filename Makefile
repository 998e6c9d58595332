# make run   builds Pixmora and starts it on the current X display.
# make test  installs what is missing, builds native and web, and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# A test that hangs fails after this many seconds instead of holding the run (tests may set more).
TEST_TIMEOUT ?= 900
CMAKE_FLAGS ?=

.PHONY: all deps web native test test-native test-web test-asan test-tsan run clean

all: native

deps:
	@scripts/install-deps.sh
	@if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then \
		cd web && npm ci --no-audit --no-fund; fi

web: deps
	cd web && npm run build

native: web
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-native: native
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

test-web: web
	cd web && npm test

# make test runs the C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# tests labelled "concurrency" under ThreadSanitizer, each in a build folder of its own. Under ASan
# the long export loop runs fewer rounds (its quarantine holds freed memory back, so resident size
# says little there), and so do the hostile payloads (each costs ten times as much). A page loads
# several times slower there too, so a page is given longer to come before it is loaded again.
# The bridge test is not among the ThreadSanitizer ones: WebKit's threads lock in ways it cannot follow.
SANITIZER_ENV = G_SLICE=always-malloc ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1

test-asan: web
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DPIXMORA_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	$(SANITIZER_ENV) PIXMORA_EXPORT_LOOPS=100 PIXMORA_HOSTILE_ROUNDS=20 PIXMORA_PAGE_ARRIVAL_SECONDS=30 ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

test-tsan: web
	cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DPIXMORA_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target concurrency_tests
	$(SANITIZER_ENV) ctest --test-dir $(BUILD_DIR)-tsan --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT) -L concurrency

test: test-native test-web test-asan test-tsan

run:
	@if [ -z "$$DISPLAY" ]; then echo "make run: no X display (DISPLAY is not set); start Pixmora inside an X11 session." >&2; exit 1; fi
	@$(MAKE) --no-print-directory native
	exec $(BUILD_DIR)/src/pixmora

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan web/dist web/dist-harness web/dist-bridge
