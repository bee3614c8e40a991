# The project's stable entry points: run, test, build, serve, bench.
PORT ?= 5096
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the build, the tests and the tool need.
PACKAGES := build-essential cmake pkg-config libgtest-dev libbenchmark-dev \
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libpcre2-dev libutf8proc-dev \
  libssl-dev libfftw3-dev libzip-dev libexpat1-dev libpugixml-dev libsnappy-dev zlib1g-dev \
  python3 ffmpeg libwebkit2gtk-4.1-dev libgl1-mesa-dri zenity xdg-utils \
  gstreamer1.0-plugins-good
TEST_PACKAGES := chromium xvfb imagemagick libebur128-dev espeak-ng python3-numpy
# The benchmarks' references: openpyxl for the scripts, libebur128 for loudness.
BENCH_PACKAGES := python3-openpyxl libebur128-dev

REL := build/release
DBG := build/debug

.PHONY: deps test-deps build run serve test unit e2e bench clean

deps:
	@./tools/ensure-packages $(PACKAGES)

test-deps: deps
	@./tools/ensure-packages $(TEST_PACKAGES)
	@command -v npm >/dev/null 2>&1 || ./tools/ensure-packages nodejs npm
	@cd tests/e2e && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error; }

build: deps
	@cmake -S . -B $(REL) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
	@cmake --build $(REL) -j $(JOBS) --target sonderal sonderal-cli
	@cp -f $(REL)/sonderal $(REL)/sonderal-cli build/

run: build
	@PORT=$(PORT) ./build/sonderal

serve: build
	@PORT=$(PORT) ./build/sonderal --serve

# Unit and API tests under AddressSanitizer + UBSan, then the browser tests
# against the release build; one summary line at the end.
test: test-deps build
	@cmake -S . -B $(DBG) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_TESTS=ON >/dev/null
	@cmake --build $(DBG) -j $(JOBS)
	@./tools/run-tests $(DBG)

unit: deps
	@cmake -S . -B $(DBG) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_TESTS=ON >/dev/null
	@cmake --build $(DBG) -j $(JOBS)
	@cd $(DBG) && ctest --output-on-failure -j $(JOBS)

e2e: test-deps build
	@cd tests/e2e && node run.mjs

bench: deps
	@./tools/ensure-packages $(BENCH_PACKAGES)
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@./bench/run; scan=$$?; ./bench/run-scripts; scripts=$$?; ./bench/run-audio; audio=$$?; \
	  [ $$scan -eq 0 ] && [ $$scripts -eq 0 ] && [ $$audio -eq 0 ]

clean:
	rm -rf build
