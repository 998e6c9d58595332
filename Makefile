# make run   builds Pixmora and starts it on the current X display.
# make test  installs what is missing, builds native and web, and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps web native test test-native test-web run clean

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
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-web: web
	cd web && npm test

test: test-native test-web

run:
	@if [ -z "$$DISPLAY" ]; then echo "make run: no X display (DISPLAY is not set); start Pixmora inside an X11 session." >&2; exit 1; fi
	@$(MAKE) --no-print-directory native
	exec $(BUILD_DIR)/src/pixmora

clean:
	rm -rf $(BUILD_DIR) web/dist web/dist-harness
